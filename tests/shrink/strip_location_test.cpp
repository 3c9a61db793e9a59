// --strip-location against the XMP that real devices write, each maker in its own schema: a
// DJI drone's position and heights, an iPhone photo's GPS properties and place names, a Pixel
// photo's depth data with the device's place on earth, an agency's IPTC location structures.
// The packets are laid out as those devices write them (schemas and property names as
// exiftool's tag documentation gives them); every location property goes, everything else
// stays. And a packet that cannot be read is named, never dropped without a word.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "shrink/copy_metadata.h"
#include "shrink/shrink.h"
#include "support/files.h"
#include "support/pictures.h"

namespace {

using support::Bytes;

// Stops inside the open rdf:RDF element, so a packet is complete only once kRdfEnd follows. It
// declares just the x and rdf prefixes; each packet has to declare the others it uses, or it would
// not be well-formed namespaced XML.
constexpr char kRdfStart[] =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">";
constexpr char kRdfEnd[] = "</rdf:RDF></x:xmpmeta>";

// Here the properties are attributes of rdf:Description, the RDF shorthand, where the Apple packet
// uses child elements, so the two together cover both spellings. The longitude appears under
// GpsLongitude, GpsLongtitude and Longitude; neither of the first two contains the other as text,
// so a search for one cannot stand in for the other.
const std::string kDji = std::string(kRdfStart) + R"(
<rdf:Description rdf:about="DJI Meta Data"
  xmlns:tiff="http://ns.adobe.com/tiff/1.0/" xmlns:xmp="http://ns.adobe.com/xap/1.0/"
  xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:drone-dji="http://www.dji.com/drone-dji/1.0/"
  xmp:CreateDate="2023-05-06" tiff:Make="DJI" tiff:Model="FC3582" dc:format="image/jpg"
  drone-dji:AbsoluteAltitude="+512.25" drone-dji:RelativeAltitude="+80.10"
  drone-dji:GpsLatitude="47.3686498" drone-dji:GpsLongitude="8.5391825" drone-dji:GpsLongtitude="8.5391825"
  drone-dji:Latitude="47.3686498" drone-dji:Longitude="8.5391825"
  drone-dji:GimbalRollDegree="+0.00" drone-dji:GimbalYawDegree="-93.60" drone-dji:GimbalPitchDegree="-90.00"
  drone-dji:FlightRollDegree="+1.30" drone-dji:FlightYawDegree="-95.20" drone-dji:FlightPitchDegree="+2.10"
  drone-dji:FlightXSpeed="+0.00" drone-dji:CamReverse="0" drone-dji:RtkFlag="50"
  drone-dji:RtkStdLon="0.01342" drone-dji:RtkStdLat="0.01133" drone-dji:CalibratedFocalLength="3666.67"/>
)" + kRdfEnd;

// Near neighbours sit on both sides of the line here: GPSTimeStamp has to go while
// photoshop:DateCreated, also a time, has to stay.
const std::string kApple = std::string(kRdfStart) + R"(
<rdf:Description rdf:about=""
  xmlns:exif="http://ns.adobe.com/exif/1.0/" xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/"
  xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmlns:Iptc4xmpCore="http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/"
  xmlns:HDRGainMap="http://ns.apple.com/HDRGainMap/1.0/" xmlns:aas="http://ns.apple.com/adjustment-settings/1.0/">
 <exif:GPSLatitude>37,19.8934N</exif:GPSLatitude>
 <exif:GPSLongitude>122,1.8374W</exif:GPSLongitude>
 <exif:GPSAltitude>2214/100</exif:GPSAltitude>
 <exif:GPSAltitudeRef>0</exif:GPSAltitudeRef>
 <exif:GPSHPositioningError>5/1</exif:GPSHPositioningError>
 <exif:GPSSpeed>0/1</exif:GPSSpeed>
 <exif:GPSImgDirection>21155/100</exif:GPSImgDirection>
 <exif:GPSDestBearing>21155/100</exif:GPSDestBearing>
 <exif:GPSTimeStamp>2024-05-06T07:08:09Z</exif:GPSTimeStamp>
 <exif:ExposureTime>1/120</exif:ExposureTime>
 <photoshop:City>Cupertino</photoshop:City>
 <photoshop:State>CA</photoshop:State>
 <photoshop:Country>United States</photoshop:Country>
 <photoshop:DateCreated>2024-05-06T07:08:09</photoshop:DateCreated>
 <Iptc4xmpCore:Location>Apple Park</Iptc4xmpCore:Location>
 <Iptc4xmpCore:CountryCode>US</Iptc4xmpCore:CountryCode>
 <xmp:CreatorTool>17.4.1</xmp:CreatorTool>
 <HDRGainMap:HDRGainMapVersion>65536</HDRGainMap:HDRGainMapVersion>
 <aas:AffineA>1</aas:AffineA>
</rdf:Description>
)" + kRdfEnd;

// Device:EarthPos is a structure that must be thinned out, not dropped whole: latitude, longitude
// and altitude go, while RotationX and Timestamp beside them stay. PoseHeadingDegrees also stays,
// although it is a direction.
const std::string kGoogle = std::string(kRdfStart) + R"(
<rdf:Description rdf:about=""
  xmlns:GCamera="http://ns.google.com/photos/1.0/camera/" xmlns:GPano="http://ns.google.com/photos/1.0/panorama/"
  xmlns:Device="http://ns.google.com/photos/dd/1.0/device/"
  xmlns:EarthPose="http://ns.google.com/photos/dd/1.0/earthpose/"
  GCamera:MicroVideo="1" GCamera:MicroVideoVersion="1" GCamera:MicroVideoOffset="4022250"
  GCamera:MicroVideoPresentationTimestampUs="1484296" GPano:PoseHeadingDegrees="212.5">
 <GCamera:SpecialTypeID><rdf:Bag><rdf:li>com.google.android.apps.camera.gallery.specialtype.SpecialType-PORTRAIT</rdf:li></rdf:Bag></GCamera:SpecialTypeID>
 <Device:EarthPos rdf:parseType="Resource">
  <EarthPose:Latitude>47.3686498</EarthPose:Latitude>
  <EarthPose:Longitude>8.5391825</EarthPose:Longitude>
  <EarthPose:Altitude>512.2</EarthPose:Altitude>
  <EarthPose:RotationX>0.1</EarthPose:RotationX>
  <EarthPose:Timestamp>1715000000000</EarthPose:Timestamp>
 </Device:EarthPos>
</rdf:Description>
)" + kRdfEnd;

// The opposite case to EarthPos: LocationCreated and LocationShown go as whole structures, with
// the bags and values inside them. CiAdrCity is a city too, but it belongs to the creator's
// contact details and must survive, so matching on the word City alone would fail here.
const std::string kAgency = std::string(kRdfStart) + R"(
<rdf:Description rdf:about=""
  xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:Iptc4xmpCore="http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/"
  xmlns:Iptc4xmpExt="http://iptc.org/std/Iptc4xmpExt/2008-02-29/" xmlns:exif="http://ns.adobe.com/exif/1.0/"
  xmlns:cell="http://developer.sonyericsson.com/cell/1.0/" xmlns:mediapro="http://ns.iview-multimedia.com/mediapro/1.0/">
 <dc:title><rdf:Alt><rdf:li xml:lang="x-default">A bird</rdf:li></rdf:Alt></dc:title>
 <Iptc4xmpCore:CreatorContactInfo rdf:parseType="Resource">
  <Iptc4xmpCore:CiAdrCity>Basel</Iptc4xmpCore:CiAdrCity>
  <Iptc4xmpCore:CiEmailWork>someone@example.org</Iptc4xmpCore:CiEmailWork>
 </Iptc4xmpCore:CreatorContactInfo>
 <Iptc4xmpExt:LocationCreated><rdf:Bag><rdf:li rdf:parseType="Resource">
  <Iptc4xmpExt:City>Zurich</Iptc4xmpExt:City>
  <Iptc4xmpExt:CountryName>Switzerland</Iptc4xmpExt:CountryName>
  <exif:GPSLatitude>47,22.119N</exif:GPSLatitude>
 </rdf:li></rdf:Bag></Iptc4xmpExt:LocationCreated>
 <Iptc4xmpExt:LocationShown><rdf:Bag><rdf:li rdf:parseType="Resource">
  <Iptc4xmpExt:Sublocation>Lindenhof</Iptc4xmpExt:Sublocation>
  <Iptc4xmpExt:ProvinceState>ZH</Iptc4xmpExt:ProvinceState>
  <Iptc4xmpExt:WorldRegion>Europe</Iptc4xmpExt:WorldRegion>
 </rdf:li></rdf:Bag></Iptc4xmpExt:LocationShown>
 <mediapro:Location>Old town</mediapro:Location>
 <mediapro:Status>final</mediapro:Status>
 <cell:mcc>228</cell:mcc>
 <cell:cellid>32107</cell:cellid>
</rdf:Description>
)" + kRdfEnd;

// A JPEG with the packet in its APP1 XMP segment, and an EXIF block holding Make.
Bytes PhotoWith(const std::string& packet) {
  // Writes plain.jpg into the current folder as a side effect, which is why the tests calling this
  // run in fixtures built on InTempFolder.
  support::SaveJpeg("plain.jpg", 64, 48);
  const Bytes plain = support::ReadFileBytes("plain.jpg");
  const auto segment = [](uint8_t marker, const std::string& body) {
    // The two length bytes are big-endian and count themselves but not the marker. The EXIF body
    // is 6 + 34 = 40 bytes, so they hold 42, written 0x00 0x2A. A body may be at most 65533 bytes;
    // beyond that the casts would cut the length short.
    Bytes bytes = {0xFF, marker, uint8_t((body.size() + 2) >> 8), uint8_t(body.size() + 2)};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  };
  // II, 42, IFD0 at 8 with one entry (Make, ASCII, 8 bytes at 26), no next IFD.
  const std::string tiff("II*\0\x08\0\0\0\x01\0\x0F\x01\x02\0\x08\0\0\0\x1A\0\0\0\0\0\0\0TestCam\0", 34);
  // The explicit sizes here and in the neighbouring literals keep the embedded NULs. Without them
  // the string would end at the first NUL, and the identifier or the TIFF offsets would be wrong.
  const Bytes exif = segment(0xE1, std::string("Exif\0\0", 6) + tiff);
  const Bytes xmp = segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + packet);
  // The first two bytes are the SOI marker, which has to open a JPEG. Both APP1 segments go
  // directly behind it, and the rest of the plain picture follows unchanged.
  Bytes photo(plain.begin(), plain.begin() + 2);
  photo.insert(photo.end(), exif.begin(), exif.end());
  photo.insert(photo.end(), xmp.begin(), xmp.end());
  photo.insert(photo.end(), plain.begin() + 2, plain.end());
  return photo;
}

// One row of the parameterized test. The strings in both lists are looked up as plain text in the
// resulting packet, so a prefix is written where the bare name would be ambiguous: "Latitude"
// would also be found inside GpsLatitude, "drone-dji:Latitude" is not.
struct Packet {
  const char* maker;
  // Points at one of the constants above, which live as long as the program, so copies of a row
  // share the text.
  const std::string* packet;
  std::vector<std::string> locations;  // properties that go
  std::vector<std::string> kept;       // properties that stay
};

// An entry can also be a value: Zurich, Lindenhof and Europe show that the contents of the
// location structures went along with their wrappers. "GPSAltitude" also matches GPSAltitudeRef,
// so that entry passes only when both are gone.
const std::vector<Packet> kPackets = {
    {"Dji",
     &kDji,
     {"AbsoluteAltitude", "RelativeAltitude", "GpsLatitude", "GpsLongitude", "GpsLongtitude",
      "drone-dji:Latitude", "drone-dji:Longitude", "RtkStdLon", "RtkStdLat"},
     {"tiff:Make", "GimbalYawDegree", "FlightPitchDegree", "FlightXSpeed", "RtkFlag",
      "CalibratedFocalLength"}},
    {"Apple",
     &kApple,
     {"GPSLatitude", "GPSLongitude", "GPSAltitude", "GPSHPositioningError", "GPSSpeed", "GPSImgDirection",
      "GPSDestBearing", "GPSTimeStamp", "photoshop:City", "photoshop:State", "photoshop:Country",
      "Iptc4xmpCore:Location", "CountryCode"},
     {"ExposureTime", "DateCreated", "CreatorTool", "HDRGainMapVersion", "AffineA"}},
    {"Google",
     &kGoogle,
     {"EarthPose:Latitude", "EarthPose:Longitude", "EarthPose:Altitude"},
     {"MicroVideoOffset", "SpecialTypeID", "PoseHeadingDegrees", "EarthPose:RotationX",
      "EarthPose:Timestamp"}},
    {"Agency",
     &kAgency,
     {"LocationCreated", "LocationShown", "Zurich", "Lindenhof", "Europe", "mediapro:Location", "cell:mcc",
      "cell:cellid"},
     {"A bird", "CiAdrCity", "CiEmailWork", "mediapro:Status"}},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the maker in its
// messages; otherwise it would dump the raw bytes of the struct.
void PrintTo(const Packet& packet, std::ostream* os) { *os << packet.maker; }

class StripLocation : public support::InTempFolder, public testing::WithParamInterface<Packet> {};

TEST_P(StripLocation, LeavesOutEveryLocationPropertyAndNothingElse) {
  support::WriteFileBytes("photo.jpg", PhotoWith(*GetParam().packet));
  // The pass without stripping is the control. It proves that each listed location name is really
  // in the packet and survives an ordinary copy, so a misspelt name fails there instead of passing
  // as "removed" in the second pass.
  for (const bool strip : {false, true}) {
    SCOPED_TRACE(strip ? "stripped" : "kept whole");
    // Declared inside the loop, as is the stream, so the stripped pass cannot see the blocks of
    // the pass before it.
    MetadataBlocks blocks;
    StdioStream photo;
    ASSERT_TRUE(photo.Open("photo.jpg", "rb"));
    // 32 by 24 is half of the 64 by 48 picture that PhotoWith saves, so the proportions match.
    const MetadataOutcome outcome = UpdatedMetadata(photo, {}, {32, 24, strip}, blocks);
    ASSERT_EQ(outcome.result, MetadataResult::Kept) << outcome.problem;
    EXPECT_EQ(outcome.problem, "");
    for (const std::string& name : GetParam().kept)
      EXPECT_NE(blocks.xmp.find(name), std::string::npos) << name;
    // Found must equal !strip: each name present in the first pass, absent in the second.
    for (const std::string& name : GetParam().locations)
      EXPECT_EQ(blocks.xmp.find(name) != std::string::npos, !strip) << name;
  }
}

// The maker becomes the end of the test's name, so it has to be unique among the rows and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(RealMakersPackets, StripLocation, testing::ValuesIn(kPackets),
                         [](const auto& info) { return std::string(info.param.maker); });

using UnreadablePacket = support::InTempFolder;

// A packet the XMP parser refuses is left out with a reason, the EXIF still kept: the copy is
// named among those without the metadata asked for.
TEST_F(UnreadablePacket, IsNamedAndTheRestIsKept) {
  // Three ways to be unreadable: broken XML, well-formed XML that leans on entities, and plain
  // text. The entities multiply: a is 16 characters, b is 8 of those or 128, c 1024, d 8192, and
  // the four uses of d make 32768 from a packet of a few hundred bytes.
  const std::vector<std::string> packets = {
      std::string(kRdfStart) + "<rdf:Description rdf:about=\"\"",  // cut short
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaaaaaaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>" +
          std::string(kRdfStart) +
          "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
          "<dc:format>&d;&d;&d;&d;</dc:format></rdf:Description>" +
          kRdfEnd,  // entities
      "not XMP at all",
  };
  for (const std::string& packet : packets) {
    // Names the failing packet by its beginning; substr simply returns the whole text when it is
    // shorter than 60 characters.
    SCOPED_TRACE(packet.substr(0, 60));
    support::WriteFileBytes("photo.jpg", PhotoWith(packet));
    ShrinkOptions options;
    // The one option changed from its default: an unreadable packet must be reported even when the
    // test does not ask for locations to be stripped.
    options.keepMetadata = true;
    const ShrinkReport report = ShrinkFileReporting("photo.jpg", 32, StorageChoice::Prefix, {}, options);
    // A lost packet does not fail the copy. The result is still Written, and the loss shows only
    // in metadataLost.
    ASSERT_EQ(report.result, ShrinkResult::Written) << report.reason;
    EXPECT_EQ(report.metadataLost,
              "the source's XMP packet cannot be read (damaged or not XMP); it was left out");
    // TestCam occurs in none of the packets, only as the Make value in the EXIF block, so finding
    // it among the raw bytes of the copy shows that the block came through.
    const Bytes copy = support::ReadFileBytes(report.outputPath);
    EXPECT_NE(std::string(copy.begin(), copy.end()).find("TestCam"), std::string::npos) << "the EXIF is kept";
  }
}

}  // namespace
