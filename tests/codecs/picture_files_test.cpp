// The front door between files and the Picture: type ids, loading with recognition, the
// temporary-file save, and the two byte streams.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/io/byte_stream.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using support::ReadFileText;
using support::TempFolder;
using support::WriteFileText;

// Gives neighbouring pixels different colours. The factor 9 stays inside a byte for sides up to 29
// (28 * 9 = 252); the widest picture painted here has 24 columns, so its values end at 23 * 9 =
// 207.
void Paint(Picture& picture) {
  for (int y = 0; y < picture.Height(); ++y)
    for (int x = 0; x < picture.Width(); ++x) picture.PutColor(x, y, RgbQuad{uint8_t(x * 9), uint8_t(y * 9), 99, 0});
}

// ---------------------------------------------------------------- type ids

TEST(PictureFiles, TypeIdFromExtensionUsesTheFirstThreeLettersInAnyCase) {
  // The third letter decides between near names: "jp2" is 11 but "jpc" is 12. Fewer than three
  // letters match nothing. The last row holds UTF-8 letters: the bytes of an accented C after "JP"
  // must not be folded into "jpc".
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"bmp", 1},  {"BMP", 1},  {"gif", 2},  {"JPG", 3},  {"jpeg", 3}, {"Jfif", 3}, {"jpe", 3},
      {"jpgx", 3}, {"png", 4},  {"ico", 5},  {"cur", 5},  {"TIFF", 6}, {"tif2", 6}, {"tga", 7},
      {"pcx", 8},  {"wbmp", 9}, {"wmf", 10}, {"emf", 10}, {"jp2", 11}, {"j2k", 11}, {"jpc", 12},
      {"j2c", 12}, {"pgx", 13}, {"pnm", 14}, {"pgm", 14}, {"ppm", 14}, {"ras", 15}, {"mng", 17},
      {"jng", 17}, {"ska", 18}, {"jp", 0},   {"", 0},     {"bm", 0},   {"psd", 0},  {"j", 0},
      {"\xc3\xa9pg", 0}, {"JP\xc3\x87", 0},
  };
  for (const auto& [extension, id] : cases) EXPECT_EQ(TypeIdFromExtension(extension), id) << extension;
}

TEST(PictureFiles, TypeSlotFromIdSkipsSixteen) {
  // Id 16 has no slot, so the ids above it move down by one: 17 gets slot 16 and 22 gets slot 21.
  // Ids out of range, negative ones included, share slot 0 with "no format".
  const std::vector<std::pair<int32_t, int32_t>> cases = {{0, 0},   {1, 1},   {3, 3},  {15, 15}, {16, 0},
                                                          {17, 16}, {18, 17}, {19, 18}, {22, 21}, {23, 0},
                                                          {-1, 0},  {INT32_MIN, 0}};
  for (const auto& [id, slot] : cases) EXPECT_EQ(TypeSlotFromId(id), slot) << id;
}

// ---------------------------------------------------------------- loading

class LoadFileTest : public testing::Test {
 protected:
  // photo.bmp is a byte copy of the JPEG, so its extension lies about its contents; notes.jpg has
  // the right extension and no picture in it. A failed ASSERT here makes gtest skip the test body,
  // so no test runs on half a folder.
  void SetUp() override {
    Picture picture(24, 16, 24, 0);
    Paint(picture);
    ASSERT_TRUE(SaveFile(picture, folder / "photo.jpg", type_id::kJpeg));
    fs::copy_file(folder / "photo.jpg", folder / "photo.bmp");
    WriteFileText(folder / "notes.jpg", "hello, not a picture\n");
  }
  TempFolder folder;
};

TEST_F(LoadFileTest, TypedReadSucceedsAndLeavesTheTextAlone) {
  Picture picture;
  picture.SetLastError("earlier");
  ASSERT_TRUE(LoadFile(picture, folder / "photo.jpg", type_id::kJpeg));
  EXPECT_EQ(picture.Width(), 24);
  EXPECT_EQ(picture.TypeId(), type_id::kJpeg);
  // A successful read does not clear an older text, so callers have to judge by the return value
  // and not by whether LastError is empty.
  EXPECT_STREQ(picture.LastError(), "earlier");
}

// The id passed in is a first guess: when the BMP reader refuses the bytes, recognition finds the
// JPEG, and TypeId reports what was really read.
TEST_F(LoadFileTest, WrongExtensionIsReadByRecognition) {
  Picture picture;
  ASSERT_TRUE(LoadFile(picture, folder / "photo.bmp", type_id::kBmp));
  EXPECT_EQ(picture.TypeId(), type_id::kJpeg);
  EXPECT_EQ(picture.Height(), 16);
}

TEST_F(LoadFileTest, FailedTypedReadKeepsItsOwnText) {
  Picture picture;
  EXPECT_FALSE(LoadFile(picture, folder / "notes.jpg", type_id::kJpeg));
  // 0x68 0x65 are the "he" of "hello". The typed reader's text is kept because it says more than
  // the general one that recognition alone leaves in the next test.
  EXPECT_STREQ(picture.LastError(), "Not a JPEG file: starts with 0x68 0x65");
  EXPECT_FALSE(picture.HasPixels());
}

TEST_F(LoadFileTest, RecognitionOnlyLeavesUnknownFormat) {
  Picture picture;
  EXPECT_FALSE(LoadFile(picture, folder / "notes.jpg", type_id::kNone));
  EXPECT_STREQ(picture.LastError(), "Decode: Unknown or wrong format");
}

// A folder is a case of its own beside a missing file: on Linux fopen opens one for reading, and
// the failure shows first when bytes are read.
TEST_F(LoadFileTest, WhatCannotBeOpenedLeavesTheTextAlone) {
  fs::create_directory(folder / "folder.jpg");
  for (const std::string& path : {folder / "missing.jpg", folder / "folder.jpg"}) {
    Picture picture;
    picture.SetLastError("untouched");
    EXPECT_FALSE(LoadFile(picture, path, type_id::kJpeg)) << path;
    EXPECT_STREQ(picture.LastError(), "untouched") << path;
  }
}

TEST_F(LoadFileTest, ReadsUtf8Names) {
  // A hex escape runs on for as long as hex digits follow; here the dot ends the last one.
  const std::string name = folder / "\xe7\x85\xa7\xe7\x89\x87.jpg";  // 照片.jpg
  fs::copy_file(folder / "photo.jpg", name);
  Picture picture;
  EXPECT_TRUE(LoadFile(picture, name, type_id::kJpeg));
}

TEST(PictureFiles, DecodeAndEncodeRefuseWhatHasNoFormat) {
  Picture picture;
  EXPECT_FALSE(Decode(picture, static_cast<ByteStream*>(nullptr), type_id::kJpeg));
  EXPECT_STREQ(picture.LastError(), "null file handler");

  // The bytes begin as a JPEG does, so the refusals below come from the id and not from the data.
  uint8_t bytes[4] = {0xFF, 0xD8, 0xFF, 0xE0};
  MemoryStream stream = ReadOnlyMemory(bytes, sizeof bytes);
  // 16 is the gap in the ids, 23 lies past the last one. 0 is left out because for Decode it asks
  // for recognition; Encode has nothing to recognise and refuses it below.
  for (int32_t id : {16, 23, -1}) {
    // The text outlasts a call, so without this reset a later round could pass on the text of the
    // round before.
    picture.SetLastError("");
    EXPECT_FALSE(Decode(picture, &stream, id));
    EXPECT_STREQ(picture.LastError(), "Decode: Unknown or wrong format");
    EXPECT_EQ(stream.Tell(), 0) << "the stream is not read for id " << id;
  }

  Picture painted(4, 4, 24, 0);
  for (int32_t id : {0, 16, 23}) {
    painted.SetLastError("");
    EXPECT_FALSE(Encode(painted, &stream, id));
    EXPECT_STREQ(painted.LastError(), "Encode: Unknown format");
  }
}

// Every writer is asked for a stream first, then for a picture with pixels.
TEST(PictureFiles, EncodeTestsTheStreamThenThePixels) {
  for (const FormatEntry& format : Formats()) {
    if (!format.write) continue;
    SCOPED_TRACE(format.name);
    Picture empty;
    MemoryStream stream;
    stream.Open();
    // This call is wrong in both ways, with no stream and no pixels, so the status it leaves shows
    // which test comes first.
    EXPECT_FALSE(Encode(empty, static_cast<ByteStream*>(nullptr), format.id));
    EXPECT_EQ(empty.LastStatus(), status::kNoStream);
    EXPECT_FALSE(Encode(empty, &stream, format.id));
    EXPECT_STREQ(empty.LastError(), "null image!!!");
    EXPECT_EQ(stream.Size(), 0);
  }
}

// ---------------------------------------------------------------- saving through a temporary file

class SaveFileTest : public testing::Test {
 protected:
  void SetUp() override { WriteFileText(target, "older file"); }
  TempFolder folder;
  // Members are initialised in the order they are declared, so `folder` has to stay above
  // `target`, which is built from it.
  const std::string target = folder / "copy.jpg";
};

TEST_F(SaveFileTest, RefusingWriterLeavesNoFileAndTheOldOneIntact) {
  Picture painted(8, 8, 24, 0);
  Picture empty;
  // One coloured palette entry makes this 8-bit picture neither RGB nor grey, so the refusal comes
  // from the JPEG writer itself, after the checks of id and pixels have passed.
  Picture paletted(8, 8, 8, 0);
  paletted.SetPaletteEntry(1, 200, 0, 0);
  struct Case {
    Picture* picture;
    int32_t id;
    const char* text;
  };
  for (const Case& c : {Case{&painted, 0, "Encode: Unknown format"}, Case{&painted, 16, "Encode: Unknown format"},
                        Case{&empty, type_id::kJpeg, "null image!!!"},
                        Case{&paletted, type_id::kJpeg, "JPEG can save only RGB or GreyScale images"}}) {
    EXPECT_FALSE(SaveFile(*c.picture, target, c.id));
    EXPECT_STREQ(c.picture->LastError(), c.text);
    EXPECT_EQ(ReadFileText(target), "older file");
    // The same refusal for a path that does not exist yet: here a leftover would show as a second
    // name in the folder.
    EXPECT_FALSE(SaveFile(*c.picture, folder / "new.jpg", c.id));
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"copy.jpg"}) << "no new or temporary file";
  }
}

TEST_F(SaveFileTest, WriteFailingPartWayLeavesNoTrace) {
  // The callback's result decides: after false, the 14 bytes already written are dropped and the
  // target keeps its old contents.
  const bool ok = WriteFileReplacing(target, [](ByteStream& file) {
    file.Write("half a picture", 1, 14);
    return false;
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(ReadFileText(target), "older file");
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"copy.jpg"});
}

TEST_F(SaveFileTest, SuccessReplacesTheOldFileKeepingItsPermissions) {
  ::chmod(target.c_str(), 0640);
  Picture painted(8, 8, 24, 0);
  Paint(painted);
  ASSERT_TRUE(SaveFile(painted, target, type_id::kJpeg));
  Picture back;
  EXPECT_TRUE(LoadFile(back, target, type_id::kJpeg));
  EXPECT_EQ(back.Width(), 8);
  // 0640 is read and write for the owner and read for the group. A new file put in the old one's
  // place has a mode of its own, so the save must carry the old mode over.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"copy.jpg"});
}

TEST_F(SaveFileTest, MissingFolderOrOverlongNameCreatesNothing) {
  Picture painted(8, 8, 24, 0);
  EXPECT_FALSE(SaveFile(painted, folder / "no/such/folder.jpg", type_id::kJpeg));
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"copy.jpg"});
  // The name leaves no spare byte, so a temporary name made by adding to the target's name would
  // be too long and this save would fail.
  const std::string longest = folder / (std::string(251, 'n') + ".jpg");  // 255 bytes, the most a name may have
  EXPECT_TRUE(SaveFile(painted, longest, type_id::kJpeg));
}

// ---------------------------------------------------------------- MemoryStream

TEST(MemoryStreamTest, GrowsInSixtyFourKibSteps) {
  MemoryStream stream;
  ASSERT_TRUE(stream.Open());
  EXPECT_FALSE(stream.Open());
  // Open allocates nothing; the first write does.
  EXPECT_EQ(stream.Capacity(), 0);
  const uint8_t byte = 7;
  ASSERT_EQ(stream.Write(&byte, 1, 1), 1u);
  EXPECT_EQ(stream.Capacity(), 65536);
  // 1 + 65535 bytes fill the first step exactly without growing it; the single byte after them
  // brings the second step, 131072.
  const std::vector<uint8_t> more(65535, 1);
  ASSERT_EQ(stream.Write(more.data(), 1, more.size()), more.size());
  EXPECT_EQ(stream.Capacity(), 65536);
  ASSERT_TRUE(stream.PutC(2));
  EXPECT_EQ(stream.Capacity(), 131072);
  EXPECT_EQ(stream.Size(), 65537);
}

TEST(MemoryStreamTest, SeekPastTheEndThenWrite) {
  MemoryStream stream;
  stream.Open();
  ASSERT_EQ(stream.Write("abcde", 1, 5), 5u);
  // Seeking beyond the data is allowed: 5 + 10 = 15. The stream then reports its end and an error
  // until a write closes the gap.
  ASSERT_TRUE(stream.Seek(10, SEEK_END));
  EXPECT_EQ(stream.Tell(), 15);
  EXPECT_TRUE(stream.Eof());
  EXPECT_EQ(stream.Error(), 1);
  char buffer[4];
  EXPECT_EQ(stream.Read(buffer, 1, 4), 0u);
  ASSERT_EQ(stream.Write("xy", 1, 2), 2u);
  EXPECT_EQ(stream.Size(), 17);
  EXPECT_EQ(stream.Error(), 0);
  const uint8_t* data = stream.GetData();
  // The ten skipped bytes must read as zeros, giving 5 + 10 + 2 = 17. The length is passed because
  // a C string would stop at the first zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 17), std::string("abcde") + std::string(10, '\0') + "xy");

  // A target before the start is clamped: 17 - 100 becomes 0, and the call still succeeds.
  EXPECT_TRUE(stream.Seek(-100, SEEK_CUR));
  EXPECT_EQ(stream.Tell(), 0);
  EXPECT_FALSE(stream.Seek(0, 3));
}

TEST(MemoryStreamTest, ReadsCutAtTheDataAndCountWholeItems) {
  uint8_t bytes[7] = {1, 2, 3, 4, 5, 6, 7};
  MemoryStream stream = ReadOnlyMemory(bytes, sizeof bytes);
  uint16_t pairs[8] = {};
  // The odd seventh byte is consumed as well, so the position moves further than the count tells:
  // 3 * 2 = 6 against 7.
  EXPECT_EQ(stream.Read(pairs, 2, 8), 3u);  // 7 bytes copied, 3 whole items
  EXPECT_EQ(stream.Tell(), 7);
  EXPECT_EQ(stream.GetC(), -1);
  EXPECT_EQ(stream.Scanf("%d", pairs), 0);
}

TEST(MemoryStreamTest, GetSStopsAfterALineFeedOrTheCapacity) {
  uint8_t bytes[] = {'a', 'b', '\n', 'c', 'd', 'e', 'f', 'g'};
  MemoryStream stream = ReadOnlyMemory(bytes, sizeof bytes);
  char text[8];
  EXPECT_STREQ(stream.GetS(text, 8), "ab\n");
  // The capacity includes the terminator, so 3 leaves room for two characters and 1 for none; the
  // call with 1 consumes nothing.
  EXPECT_STREQ(stream.GetS(text, 3), "cd");
  EXPECT_STREQ(stream.GetS(text, 1), "");
  // "efg" is still unread here. fgets would return it, but this stream gives null for a last line
  // without a line feed.
  EXPECT_EQ(stream.GetS(text, 8), nullptr) << "the end came before a line feed";
}

TEST(MemoryStreamTest, WritingPastACallersBlockCopiesItAndLeavesTheBlock) {
  uint8_t bytes[4] = {1, 2, 3, 4};
  {
    MemoryStream stream(bytes, sizeof bytes);
    stream.Seek(0, SEEK_END);
    // A block that belongs to the caller cannot be grown in place, so the data move to a buffer of
    // the stream's own.
    ASSERT_EQ(stream.Write("\x05", 1, 1), 1u);
    EXPECT_EQ(stream.Size(), 5);
    EXPECT_EQ(stream.GetData()[0], 1);
    EXPECT_EQ(stream.GetData()[4], 5);
  }
  // Checked after the stream is gone: its destructor must not free or alter the caller's array,
  // which lives on the stack.
  EXPECT_EQ(bytes[3], 4);
}

// A stream that was never opened answers with failure values and does not crash; Close alone
// succeeds, having nothing to release.
TEST(MemoryStreamTest, WithoutABufferEverythingFails) {
  MemoryStream stream;
  uint8_t byte = 0;
  EXPECT_EQ(stream.Write(&byte, 1, 1), 0u);
  EXPECT_EQ(stream.Read(&byte, 1, 1), 0u);
  EXPECT_FALSE(stream.PutC(1));
  EXPECT_FALSE(stream.Seek(0, SEEK_SET));
  EXPECT_EQ(stream.Tell(), -1);
  EXPECT_EQ(stream.Size(), -1);
  EXPECT_EQ(stream.Error(), -1);
  EXPECT_TRUE(stream.Eof());
  EXPECT_FALSE(stream.Flush());
  EXPECT_TRUE(stream.Close());
}

TEST(MemoryStreamTest, DetachedDataOutlivesTheStream) {
  uint8_t* data = nullptr;
  {
    MemoryStream stream;
    stream.Open();
    stream.Write("kept", 1, 4);
    // Passing true hands the buffer over: the destructor leaves it alone, and the caller must
    // release it with std::free.
    data = stream.GetData(true);
  }
  EXPECT_EQ(std::memcmp(data, "kept", 4), 0);
  std::free(data);
}

// ---------------------------------------------------------------- StdioStream

TEST(StdioStreamTest, ClosesOnlyWhatItOpened) {
  TempFolder folder;
  FILE* handle = std::fopen((folder / "a.bin").c_str(), "w+b");
  ASSERT_NE(handle, nullptr);
  {
    StdioStream borrowed(handle);
    EXPECT_TRUE(borrowed.PutC('x'));
    // Close reports success on a borrowed handle but neither closes nor lets go of it, which is
    // why the Open after it is refused.
    EXPECT_TRUE(borrowed.Close());
    EXPECT_FALSE(borrowed.Open((folder / "b.bin").c_str(), "wb")) << "a stream is still held";
  }
  EXPECT_EQ(std::fputc('y', handle), 'y') << "the caller's stream is still open";
  EXPECT_EQ(std::fclose(handle), 0);

  StdioStream own;
  ASSERT_TRUE(own.Open((folder / "a.bin").c_str(), "rb"));
  // The "x" written through the stream and the "y" written by the caller after it was destroyed.
  EXPECT_EQ(own.Size(), 2);
  EXPECT_EQ(own.Tell(), 0) << "Size seeks back";
  EXPECT_EQ(own.GetC(), 'x');
  EXPECT_TRUE(own.Close());
  EXPECT_EQ(own.Handle(), nullptr);
}

TEST(StdioStreamTest, WithoutAStreamEverythingFails) {
  StdioStream stream;
  char text[4];
  uint8_t byte = 0;
  EXPECT_EQ(stream.Read(&byte, 1, 1), 0u);
  EXPECT_EQ(stream.Write(&byte, 1, 1), 0u);
  EXPECT_FALSE(stream.Seek(0, SEEK_SET));
  EXPECT_FALSE(stream.Flush());
  EXPECT_FALSE(stream.PutC(1));
  EXPECT_TRUE(stream.Eof());
  // Differs from MemoryStream, whose Tell gives -1 without a buffer; here Size and Error are what
  // tell a missing stream from an empty one.
  EXPECT_EQ(stream.Tell(), 0);
  EXPECT_EQ(stream.Size(), -1);
  EXPECT_EQ(stream.Error(), -1);
  EXPECT_EQ(stream.GetC(), -1);
  EXPECT_EQ(stream.GetS(text, 4), nullptr);
  EXPECT_EQ(stream.Scanf("%d", &byte), -1);
  EXPECT_TRUE(stream.Close());
}

}  // namespace
