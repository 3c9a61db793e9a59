// Where a batch read as it comes takes its names: lists of names as they arrive, and folders
// among them standing for their pictures.
#include "shrink/name_sources.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using ShrinkRun = support::InTempFolder;
using namespace std::chrono_literals;

// A stop flag that stays false, so a wait on Next can end only with a name, the end of the list or
// the time limit.
const std::atomic<bool> kNoStop{false};

// Drains a source by calling Next until the answer is anything but Got. A NotYet after the one
// second wait ends the loop just as End does, so a source that is merely slow would come back with
// names missing.
std::vector<std::string> AllNames(NameSource& source) {
  std::vector<std::string> names;
  for (std::string name; source.Next(name, 1s, kNoStop) == NextName::Got;) names.push_back(name);
  return names;
}

TEST_F(ShrinkRun, AListGivesItsNamesExactlyAsWritten) {
  // Ten characters over PATH_MAX, so length alone is the reason to refuse this name.
  const std::string tooLong(PATH_MAX + 10, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    char separator;
    std::vector<std::string> names;
    // Names left out of the result and counted instead; the names around them still come through.
    size_t refused;
  };
  // The explicit lengths keep the bytes behind a NUL, where a plain conversion from a literal
  // would end the string. "a.jpg\0x\nb.jpg\n" is 5 + 1 + 1 + 1 + 5 + 1 = 14 bytes. The same NUL
  // ends a name when it is the separator and spoils the whole line when newline is.
  const std::vector<Case> cases = {
      {"LinesWithALastOneUnended", "a.jpg\nb c.jpg\n d.jpg \nlast.jpg", '\n', {"a.jpg", "b c.jpg", " d.jpg ", "last.jpg"}, 0},
      {"EmptyLinesAreEmptyNames", "a.jpg\n\nb.jpg\n", '\n', {"a.jpg", "", "b.jpg"}, 0},
      {"CarriageReturnsAreKept", "a.jpg\r\n", '\n', {"a.jpg\r"}, 0},
      {"NulSeparatedNamesHoldNewlines", std::string("a\nb.jpg\0c.jpg\0", 14), '\0', {"a\nb.jpg", "c.jpg"}, 0},
      {"ANulInALineIsNoPath", std::string("a.jpg\0x\nb.jpg\n", 14), '\n', {"b.jpg"}, 1},
      {"TooLongForAPath", "a.jpg\n" + tooLong + "\nb.jpg\n", '\n', {"a.jpg", "b.jpg"}, 1},
      {"TooLongAtTheEnd", "a.jpg\n" + tooLong, '\n', {"a.jpg"}, 1},
      {"Nothing", "", '\n', {}, 0},
  };
  for (const Case& c : cases) {
    support::WriteFileText("list", c.bytes);
    std::string error;
    const std::unique_ptr<NameList> list = NameList::Open("list", c.separator, error);
    ASSERT_TRUE(list) << error;
    EXPECT_EQ(AllNames(*list), c.names) << c.name;
    EXPECT_EQ(list->Refused(), c.refused) << c.name;
    // AllNames cannot tell the end of a list from another early finish; the empty error shows that
    // no failed read cut the names short.
    EXPECT_EQ(list->ReadError(), "") << c.name;
  }
  std::string error;
  EXPECT_FALSE(NameList::Open("missing", '\n', error));
  EXPECT_EQ(error, "No such file or directory");
}

// A list from a pipe is taken name by name as it arrives; the batch is told when nothing has
// come yet rather than kept waiting.
TEST_F(ShrinkRun, AListFromAPipeGivesEachNameAsItArrives) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  NameList list(pipeEnds[0], true, '\n');
  std::string name;
  // The pipe is empty but its write end is open, so more may come: the answer is NotYet, not End,
  // even with no time to wait.
  EXPECT_EQ(list.Next(name, 0ms, kNoStop), NextName::NotYet);
  // Eight bytes: the six of "a.jpg\n" make one whole name, and the two of "b." must be kept until
  // the rest arrives.
  ASSERT_EQ(::write(pipeEnds[1], "a.jpg\nb.", 8), 8);
  EXPECT_EQ(list.Next(name, 1s, kNoStop), NextName::Got);
  EXPECT_EQ(name, "a.jpg");
  EXPECT_EQ(list.Next(name, 20ms, kNoStop), NextName::NotYet) << "b. is not a whole name yet";
  // No separator follows "jpg". Closing the write end is what completes "b.jpg", and End comes
  // only on the call after it.
  ASSERT_EQ(::write(pipeEnds[1], "jpg", 3), 3);
  ::close(pipeEnds[1]);
  EXPECT_EQ(list.Next(name, 1s, kNoStop), NextName::Got);
  EXPECT_EQ(name, "b.jpg");
  EXPECT_EQ(list.Next(name, 1s, kNoStop), NextName::End);

  // With the flag set beforehand, Next answers End, the same answer as for a list that ran out.
  const std::atomic<bool> stop{true};
  NameList stopped(STDIN_FILENO, false, '\n');
  EXPECT_EQ(stopped.Next(name, 1s, stop), NextName::End);
}

TEST_F(ShrinkRun, FoldersInAListStandForTheirPictures) {
  fs::create_directories("album/trip");
  // The picture in here is absent from the expected names: a subfolder named by a number, as the
  // folders of copies are, adds nothing to the list.
  fs::create_directories("album/800");
  for (const char* name : {"album/b.jpg", "album/a.png", "album/trip/c.jpg", "album/800/a.png", "album/notes.txt"})
    support::WriteFileText(name, "x");
  // The album's pictures take its place between the names around it, sorted, with the subfolder's
  // after them. Neither first.jpg nor last.jpg exists on disk, and both pass through, as does the
  // empty name.
  FolderPictures names(std::make_unique<GivenNames>(std::vector<std::string>{"first.jpg", "album", "", "last.jpg"}));
  EXPECT_EQ(AllNames(names),
            (std::vector<std::string>{"first.jpg", "album/a.png", "album/b.jpg", "album/trip/c.jpg", "", "last.jpg"}));
}

}  // namespace
