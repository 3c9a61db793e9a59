#include "shrink/copy_metadata.h"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <iterator>
#include <string_view>
#include <memory>
#include <mutex>
#include <utility>

// Exiv2 0.27 hands its images and streams out in std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>

namespace {

constexpr char kOrientation[] = "Exif.Image.Orientation";
constexpr char kXmpOrientation[] = "Xmp.tiff.Orientation";

// Pairs of keys holding the picture's width and height; each is set to the copy's size where
// the source has it. (In a TIFF copy the writer's own ImageWidth and ImageLength win: Exiv2
// keeps the image structure of the file it writes into.)
constexpr std::pair<const char*, const char*> kExifSizeKeys[] = {
    {"Exif.Photo.PixelXDimension", "Exif.Photo.PixelYDimension"},
    {"Exif.Image.ImageWidth", "Exif.Image.ImageLength"},
};
constexpr std::pair<const char*, const char*> kXmpSizeKeys[] = {
    {"Xmp.exif.PixelXDimension", "Xmp.exif.PixelYDimension"},
    {"Xmp.tiff.ImageWidth", "Xmp.tiff.ImageLength"},
};
constexpr std::pair<const char*, const char*> kExifResolutionKeys{"Exif.Image.XResolution", "Exif.Image.YResolution"};
constexpr std::pair<const char*, const char*> kXmpResolutionKeys{"Xmp.tiff.XResolution", "Xmp.tiff.YResolution"};

// XMP keys beginning so are dropped: the thumbnail shows the picture before the shrink.
constexpr char kXmpThumbnails[] = "Xmp.xmp.Thumbnails";
constexpr char kExifLocationGroup[] = "GPSInfo";

// ---- what --strip-location leaves out: every property that says where the picture was taken
// or what place it shows, whoever defined it. Makers name such properties in their own
// namespaces (drone-dji:GpsLatitude, AbsoluteAltitude, Google's EarthPose:Latitude, maker
// notes' City) and no list of them can be complete, so a rule decides, by the names along the
// property's path (a struct's field counts as a name of its own):
// - a name holding one of these, in any case: GPS, Latitude, Longitude, Altitude, Location;
constexpr std::string_view kLocationParts[] = {"gps", "latitude", "longitude", "altitude", "location"};
// - a name with one of these among its words (split where the case changes or digits start:
//   RtkStdLat, CountryCode, ProvinceState, City2);
constexpr std::string_view kLocationWords[] = {"lat", "lon", "lng", "city", "state", "country", "province"};
// - a whole name of these (the W3C geo schema's lat/long/alt, IPTC's WorldRegion);
constexpr std::string_view kLocationNames[] = {"long", "alt", "worldregion"};
// - every property of a schema that holds nothing but places (a phone's cell tower).
constexpr std::string_view kLocationSchemas[] = {"http://developer.sonyericsson.com/cell/1.0/"};
// The names the rule would take that say nothing of a place: where the subject is in the
// frame, a film's exposure latitude, and the author's own address (IPTC's contact details,
// about the author, not the picture).
constexpr std::string_view kNotLocations[] = {"subjectlocation", "isospeedlatitudeyyy", "isospeedlatitudezzz",
                                              "creatorcontactinfo"};

std::mutex g_xmpToolkit;

void LockXmpToolkit(void*, bool lock) {
  if (lock)
    g_xmpToolkit.lock();
  else
    g_xmpToolkit.unlock();
}

// Once per process, before any worker uses Exiv2: its XMP toolkit must be started on one
// thread, with a lock for the namespaces later packets register. Exiv2's own warnings are
// not printed: what matters reaches the report through its exceptions.
void StartExiv2() {
  static std::once_flag started;
  std::call_once(started, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::enableBMFF(true);  // HEIF, AVIF and JPEG XL sources
    Exiv2::XmpParser::initialize(LockXmpToolkit, nullptr);
  });
}

bool StartsWith(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

template <size_t N>
bool OneOf(std::string_view text, const std::string_view (&choices)[N]) {
  return std::find(std::begin(choices), std::end(choices), text) != std::end(choices);
}

// The words of a name, lowered: a word starts at a capital after a small letter or a digit,
// at the last capital of a run followed by a small letter, and where digits start.
// "RtkStdLat" gives rtk, std, lat; "GPSVersionID" gps, version, id; "City2" city, 2.
std::vector<std::string> WordsOf(std::string_view name) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const auto before = static_cast<unsigned char>(i > 0 ? name[i - 1] : ' ');
    const auto after = static_cast<unsigned char>(i + 1 < name.size() ? name[i + 1] : ' ');
    if (!std::isalnum(c)) {
      words.emplace_back();
      continue;
    }
    const bool capitalStarts =
        std::islower(before) || std::isdigit(before) || (std::isupper(before) && std::islower(after));
    const bool startsAWord = (std::isupper(c) && capitalStarts) || (std::isdigit(c) && std::isalpha(before));
    if (startsAWord) words.emplace_back();
    words.back() += char(std::tolower(c));
  }
  std::erase_if(words, [](const std::string& word) { return word.empty(); });
  return words;
}

bool NamesALocation(std::string_view name) {
  const std::string lowered = Lowered(name);
  if (lowered.empty() || OneOf(lowered, kNotLocations)) return false;
  if (OneOf(lowered, kLocationNames)) return true;
  for (const std::string_view part : kLocationParts)
    if (lowered.find(part) != std::string::npos) return true;
  for (const std::string& word : WordsOf(name))
    if (OneOf(word, kLocationWords)) return true;
  return false;
}

// The names along an XMP property's path: "LocationShown[1]/Iptc4xmpExt:City" gives
// LocationShown and City (prefixes, array items and qualifier marks left out).
std::vector<std::string_view> PathNames(std::string_view path) {
  std::vector<std::string_view> names;
  for (size_t start = 0; start <= path.size();) {
    const size_t slash = std::min(path.find('/', start), path.size());
    std::string_view step = path.substr(start, slash - start);
    step = step.substr(0, std::min(step.find('['), step.size()));
    if (const size_t colon = step.rfind(':'); colon != std::string_view::npos) step.remove_prefix(colon + 1);
    if (!step.empty() && step.front() == '?') step.remove_prefix(1);
    names.push_back(step);
    start = slash + 1;
  }
  return names;
}

bool IsXmpLocation(const Exiv2::Xmpdatum& datum) {
  std::string schema;
  try {
    schema = Exiv2::XmpProperties::ns(datum.groupName());
  } catch (const Exiv2::AnyError&) {
  }
  if (OneOf(schema, kLocationSchemas)) return true;
  const std::string path = datum.tagName();
  const std::vector<std::string_view> names = PathNames(path);
  const auto notALocation = [](std::string_view name) { return OneOf(Lowered(name), kNotLocations); };
  if (std::any_of(names.begin(), names.end(), notALocation)) return false;
  return std::any_of(names.begin(), names.end(), NamesALocation);
}

bool IsExifLocation(const Exiv2::Exifdatum& datum) {
  return datum.groupName() == kExifLocationGroup || NamesALocation(datum.tagName());
}

struct SourceBlocks {
  Exiv2::ExifData exif;
  Exiv2::XmpData xmp;
  // The source's reader turned the picture as its Orientation says: the copy is upright.
  bool turnedUpright = false;
  // The EXIF's byte order, kept when the block is encoded again on its own.
  Exiv2::ByteOrder byteOrder = Exiv2::littleEndian;
  // A block of the source that could not be read and is left out; the rest is kept.
  std::string problem;
  bool Empty() const { return exif.empty() && xmp.empty(); }
};

constexpr char kXmpNotRead[] = "the source's XMP packet cannot be read (damaged or not XMP); it was left out";

// Exiv2 leaves out an XMP packet it cannot parse with no more than a warning: the packet is
// still there, its properties are not (a packet without any property parses).
bool XmpPacketLeftOut(Exiv2::Image& image) {
  if (image.xmpPacket().empty() || !image.xmpData().empty()) return false;
  Exiv2::XmpData parsed;
  return Exiv2::XmpParser::decode(parsed, image.xmpPacket()) != 0;
}

// The JPEG, TIFF, WebP and HEIF/AVIF readers turn pictures upright; the PNG and JPEG 2000
// readers show the stored rows as they are, so those copies keep the source's Orientation.
bool ReaderTurnsUpright(int type) {
  return type == Exiv2::ImageType::jpeg || type == Exiv2::ImageType::tiff || type == Exiv2::ImageType::webp ||
         type == Exiv2::ImageType::bmff;
}

// The source as Exiv2 reads it: the stream the picture was read from, never the file opened
// again by its name. Read only; Exiv2 asks for the whole file mapped only to read a TIFF's
// directories, which a file's own mapping serves without reading it into memory.
class StreamIo final : public Exiv2::BasicIo {
 public:
  explicit StreamIo(ByteStream& stream) : stream_(stream), size_(size_t(std::max<int64_t>(stream.Size64(), 0))) {}
  ~StreamIo() override { munmap(); }

  int open() override {
    position_ = 0;
    atEnd_ = false;
    return 0;
  }
  int close() override { return 0; }
  long write(const Exiv2::byte*, long) override { return 0; }
  long write(Exiv2::BasicIo&) override { return 0; }
  int putb(Exiv2::byte) override { return EOF; }
  Exiv2::DataBuf read(long count) override {
    Exiv2::DataBuf buffer(std::max<long>(count, 0));
    const long got = read(buffer.pData_, buffer.size_);
    buffer.size_ = got;
    return buffer;
  }
  long read(Exiv2::byte* buffer, long count) override {
    if (count <= 0) return 0;
    size_t got = 0;
    if (position_ < size_) {
      if (!stream_.Seek64(int64_t(position_), SEEK_SET)) {
        error_ = 1;
        return 0;
      }
      got = stream_.Read(buffer, 1, std::min<size_t>(size_t(count), size_ - position_));
    }
    position_ += got;
    // As a file's end-of-file mark: set by a read that came back short, cleared by a seek.
    if (got < size_t(count)) atEnd_ = true;
    return long(got);
  }
  int getb() override {
    Exiv2::byte byte = 0;
    return read(&byte, 1) == 1 ? byte : EOF;
  }
  void transfer(Exiv2::BasicIo&) override { throw Exiv2::Error(Exiv2::kerFunctionNotSupported, "transfer"); }
  int seek(int64_t offset, Position from) override {
    const int64_t base = from == beg ? 0 : from == cur ? int64_t(position_) : int64_t(size_);
    if (base + offset < 0) return 1;
    position_ = size_t(base + offset);
    atEnd_ = false;
    return 0;
  }
  Exiv2::byte* mmap(bool writable) override {
    if (writable) throw Exiv2::Error(Exiv2::kerFunctionNotSupported, "a writable mapping of the source");
    if (mapped_ || size_ == 0) return mapped_;
    auto* file = dynamic_cast<StdioStream*>(&stream_);
    if (file && file->Handle()) {
      void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, ::fileno(file->Handle()), 0);
      if (at != MAP_FAILED) {
        mapped_ = static_cast<Exiv2::byte*>(at);
        mappedFile_ = true;
        return mapped_;
      }
    }
    // A stream in memory (tests) is copied.
    copy_.resize(size_);
    const size_t at = position_;
    const bool atEnd = atEnd_;
    position_ = 0;
    copy_.resize(size_t(read(copy_.data(), long(size_))));
    position_ = at;
    atEnd_ = atEnd;
    mapped_ = copy_.data();
    return mapped_;
  }
  int munmap() override {
    if (mappedFile_) ::munmap(mapped_, size_);
    mapped_ = nullptr;
    mappedFile_ = false;
    copy_.clear();
    return 0;
  }
  long tell() const override { return long(position_); }
  size_t size() const override { return size_; }
  bool isopen() const override { return true; }
  int error() const override { return error_; }
  bool eof() const override { return atEnd_; }
  std::string path() const override { return "the source"; }
#ifdef EXV_UNICODE_PATH
  std::wstring wpath() const override { return L"the source"; }
#endif

 private:
  ByteStream& stream_;
  const size_t size_;
  size_t position_ = 0;
  bool atEnd_ = false;
  int error_ = 0;
  Exiv2::byte* mapped_ = nullptr;
  bool mappedFile_ = false;
  std::vector<Exiv2::byte> copy_;
};

// Blocks only the source's reader finds (a PNG's eXIf chunk, which Exiv2 0.27 does not look
// for; HEIF and AVIF items Exiv2 0.27 finds in few files; JPEG XL boxes), added where Exiv2
// found none of that kind.
void AddReaderBlocks(const MetadataBlocks& found, SourceBlocks& blocks) {
  if (blocks.exif.empty() && !found.exif.empty())
    blocks.byteOrder = Exiv2::ExifParser::decode(blocks.exif, found.exif.data(), uint32_t(found.exif.size()));
  if (blocks.xmp.empty() && !found.xmp.empty() && Exiv2::XmpParser::decode(blocks.xmp, found.xmp) != 0)
    throw Exiv2::Error(Exiv2::kerFailedToReadImageData);
}

SourceBlocks ReadSourceBlocks(ByteStream& source, const MetadataBlocks& fromReader) {
  Exiv2::BasicIo::AutoPtr io(std::make_unique<StreamIo>(source).release());
  const int type = Exiv2::ImageFactory::getType(*io);
  if (type == Exiv2::ImageType::none) return {};
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(io);
  image->readMetadata();
  SourceBlocks blocks{image->exifData(), image->xmpData(), ReaderTurnsUpright(type), image->byteOrder(), {}};
  if (XmpPacketLeftOut(*image)) blocks.problem = kXmpNotRead;
  if (blocks.byteOrder == Exiv2::invalidByteOrder) blocks.byteOrder = Exiv2::littleEndian;
  if (type == Exiv2::ImageType::png) AddReaderBlocks(MetadataBlocks{fromReader.exif, {}}, blocks);
  if (type == Exiv2::ImageType::bmff && blocks.Empty()) AddReaderBlocks(fromReader, blocks);
  return blocks;
}

template <typename Key, typename Data>
void SwapValues(Data& data, const std::pair<const char*, const char*>& keys) {
  auto first = data.findKey(Key(keys.first));
  auto second = data.findKey(Key(keys.second));
  if (first == data.end() || second == data.end()) return;
  const Exiv2::Value::AutoPtr value = first->getValue();
  first->setValue(second->getValue().get());
  second->setValue(value.get());
}

template <typename Key, typename Data>
long ValueOf(const Data& data, const char* key) {
  const auto found = data.findKey(Key(key));
  return found == data.end() || found->count() == 0 ? 0 : found->toLong();
}

void UpdateExif(Exiv2::ExifData& exif, const MetadataUpdate& update, bool upright, bool quarterTurn) {
  if (upright && exif.findKey(Exiv2::ExifKey(kOrientation)) != exif.end()) exif[kOrientation] = uint16_t(1);
  // The resolution is the copy's, which the turn swapped along with the sides.
  if (quarterTurn) SwapValues<Exiv2::ExifKey>(exif, kExifResolutionKeys);
  for (const auto& [widthKey, heightKey] : kExifSizeKeys) {
    if (exif.findKey(Exiv2::ExifKey(widthKey)) != exif.end()) exif[widthKey] = uint32_t(update.width);
    if (exif.findKey(Exiv2::ExifKey(heightKey)) != exif.end()) exif[heightKey] = uint32_t(update.height);
  }
  Exiv2::ExifThumb(exif).erase();
  if (!update.stripLocation) return;
  for (auto datum = exif.begin(); datum != exif.end();) {
    if (IsExifLocation(*datum))
      datum = exif.erase(datum);
    else
      ++datum;
  }
}

void UpdateXmp(Exiv2::XmpData& xmp, const MetadataUpdate& update, bool upright, bool quarterTurn) {
  if (upright && xmp.findKey(Exiv2::XmpKey(kXmpOrientation)) != xmp.end()) xmp[kXmpOrientation] = "1";
  if (quarterTurn) SwapValues<Exiv2::XmpKey>(xmp, kXmpResolutionKeys);
  for (const auto& [widthKey, heightKey] : kXmpSizeKeys) {
    if (xmp.findKey(Exiv2::XmpKey(widthKey)) != xmp.end()) xmp[widthKey] = std::to_string(update.width);
    if (xmp.findKey(Exiv2::XmpKey(heightKey)) != xmp.end()) xmp[heightKey] = std::to_string(update.height);
  }
  for (auto datum = xmp.begin(); datum != xmp.end();) {
    const std::string key = datum->key();
    if (StartsWith(key, kXmpThumbnails) || (update.stripLocation && IsXmpLocation(*datum)))
      datum = xmp.erase(datum);
    else
      ++datum;
  }
}

// Orientations 5 to 8 turned the picture by a quarter on reading.
bool TurnedByAQuarter(const SourceBlocks& blocks) {
  long orientation = ValueOf<Exiv2::ExifKey>(blocks.exif, kOrientation);
  if (orientation == 0) orientation = ValueOf<Exiv2::XmpKey>(blocks.xmp, kXmpOrientation);
  return orientation >= 5 && orientation <= 8;
}

bool Writes(int type, Exiv2::MetadataId block) {
  return (Exiv2::ImageFactory::checkMode(type, block) & Exiv2::amWrite) != 0;
}

// The copy's bytes with the blocks written in; the copy's own (its colour profile, its
// structure) are kept as they were.
MetadataResult WriteBlocks(std::vector<uint8_t>& copy, const SourceBlocks& blocks) {
  const long size = long(copy.size());
  const int type = Exiv2::ImageFactory::getType(copy.data(), size);
  const bool exif = !blocks.exif.empty() && Writes(type, Exiv2::mdExif);
  const bool xmp = !blocks.xmp.empty() && Writes(type, Exiv2::mdXmp);
  if (type == Exiv2::ImageType::none || (!exif && !xmp)) return MetadataResult::NothingToKeep;
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(copy.data(), size);
  image->readMetadata();
  if (exif) image->setExifData(blocks.exif);
  if (xmp) image->setXmpData(blocks.xmp);
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  if (io.open() != 0) throw Exiv2::Error(Exiv2::kerDataSourceOpenFailed, "the copy in memory");
  std::vector<uint8_t> written(size_t(io.size()));
  const long read = io.read(written.data(), long(written.size()));
  io.close();
  if (read != long(written.size())) throw Exiv2::Error(Exiv2::kerFailedToReadImageData);
  copy = std::move(written);
  return MetadataResult::Kept;
}

// The blocks encoded on their own, for a writer to store: the EXIF as TIFF data, the XMP as
// a packet.
MetadataResult EncodeBlocks(const SourceBlocks& blocks, MetadataBlocks& encoded) {
  encoded = {};
  if (!blocks.exif.empty()) {
    Exiv2::Blob tiff;
    Exiv2::ExifParser::encode(tiff, blocks.byteOrder, blocks.exif);
    encoded.exif.assign(tiff.begin(), tiff.end());
  }
  if (!blocks.xmp.empty() && Exiv2::XmpParser::encode(encoded.xmp, blocks.xmp) != 0)
    throw Exiv2::Error(Exiv2::kerErrorMessage, "cannot encode the XMP packet");
  return encoded.Empty() ? MetadataResult::NothingToKeep : MetadataResult::Kept;
}

// The source's blocks read and brought up to date with the copy, then handed to `finish`.
template <typename Finish>
MetadataOutcome WithUpdatedBlocks(ByteStream& source, const MetadataBlocks& fromReader, const MetadataUpdate& update,
                                  Finish finish) {
  // Exiv2 0.27 does not promise that threads may use it at once: the workers take turns,
  // which costs little next to decoding and encoding the pictures.
  static std::mutex oneAtATime;
  const std::lock_guard lock(oneAtATime);
  try {
    StartExiv2();
    SourceBlocks blocks = ReadSourceBlocks(source, fromReader);
    if (blocks.Empty()) return {MetadataResult::NothingToKeep, blocks.problem};
    const bool quarterTurn = blocks.turnedUpright && TurnedByAQuarter(blocks);
    UpdateExif(blocks.exif, update, blocks.turnedUpright, quarterTurn);
    UpdateXmp(blocks.xmp, update, blocks.turnedUpright, quarterTurn);
    return {finish(blocks), blocks.problem};
  } catch (const std::exception& error) {
    return {MetadataResult::Failed, error.what()};
  } catch (...) {
    return {MetadataResult::Failed, "the metadata library failed"};
  }
}

}  // namespace

std::string WhatWasNotKept(const MetadataOutcome& outcome) {
  if (outcome.result == MetadataResult::Failed && outcome.problem.empty())
    return "the metadata library failed";
  return outcome.problem;
}

MetadataOutcome CarryMetadata(ByteStream& source, const MetadataBlocks& fromReader, std::vector<uint8_t>& copy,
                              const MetadataUpdate& update) {
  return WithUpdatedBlocks(source, fromReader, update,
                           [&](const SourceBlocks& blocks) { return WriteBlocks(copy, blocks); });
}

MetadataOutcome UpdatedMetadata(ByteStream& source, const MetadataBlocks& fromReader, const MetadataUpdate& update,
                                MetadataBlocks& blocks) {
  blocks = {};
  const MetadataOutcome outcome = WithUpdatedBlocks(
      source, fromReader, update, [&](const SourceBlocks& updated) { return EncodeBlocks(updated, blocks); });
  if (outcome.result != MetadataResult::Kept) blocks = {};
  return outcome;
}

#pragma GCC diagnostic pop
