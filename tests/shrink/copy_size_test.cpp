// The sizes copies are made at, as typed: what is taken, what is refused and why, the pixel
// size each gives a picture, and the names Pixtrim gives the copies of a size.
#include "shrink/copy_size.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CopySizes, TheFormsTakenAndTheTextsRefused) {
  struct Case {
    std::string text;
    std::vector<std::string> names;  // as the copies' folders are named; empty: refused
    std::string problem;             // a part of the refusal
  };
  std::string seventeen = "100";
  for (int size = 101; size <= 116; ++size) seventeen += "," + std::to_string(size);
  const std::vector<Case> cases = {
      {"800", {"800"}, ""},
      {" 800\t", {"800"}, ""},
      {"0800", {"800"}, ""},
      {"11", {"11"}, ""},
      {"50%", {"50%"}, ""},
      {"1%", {"1%"}, ""},
      {"250%", {"250%"}, ""},
      {"1920x1080", {"1920x1080"}, ""},
      {"1920X1080", {"1920x1080"}, ""},
      {"800,1600, 2400", {"800", "1600", "2400"}, ""},
      {"800, 50%,1024x768", {"800", "50%", "1024x768"}, ""},
      {"10", {}, "\"10\" is less than 11 pixels"},
      {"0", {}, "less than 11 pixels"},
      {"0%", {}, "\"0%\" is less than 1%"},
      {"10x1080", {}, "\"10x1080\" has a side of less than 11 pixels"},
      {"800px", {}, "\"800px\" is no size"},
      {"1200.5", {}, "\"1200.5\" is no size"},
      {"1024 768", {}, "is no size"},
      {"1024x768x2", {}, "is no size"},
      {"x1080", {}, "is no size"},
      {"1920x", {}, "is no size"},
      {"%", {}, "is no size"},
      {"-800", {}, "is no size"},
      {"+800", {}, "is no size"},
      {"\xe2\x80\x83" "800", {}, "is no size"},  // an em space is no blank of ours
      {"", {}, "no size is given"},
      {"  ", {}, "no size is given"},
      {"800,,1600", {}, "a comma has no size beside it"},
      {"800,", {}, "a comma has no size beside it"},
      {"800,800", {}, "800 is given twice"},
      {"800,0800", {}, "800 is given twice"},
      {"2147483648", {}, "\"2147483648\" is too large"},
      {"99999999999%", {}, "is too large"},
      {"2147483647", {"2147483647"}, ""},
      {seventeen, {}, "more than 16 sizes are given"},
  };
  for (const Case& c : cases) {
    const ParsedSizes parsed = ParseCopySizes(c.text);
    std::vector<std::string> names;
    for (const CopySize& size : parsed.sizes) names.push_back(size.Name());
    EXPECT_EQ(names, c.names) << '"' << c.text << '"';
    EXPECT_EQ(parsed.Ok(), c.problem.empty()) << '"' << c.text << '"';
    EXPECT_NE(parsed.problem.find(c.problem), std::string::npos) << '"' << c.text << "\": " << parsed.problem;
  }
}

TEST(CopySizes, EachFormGivesItsPixelSize) {
  struct Case {
    std::string size;
    int32_t width, height;
    bool shrinkOnly;
    TargetSize target;
  };
  const std::vector<Case> cases = {
      {"800", 4000, 3000, false, {800, 600}},
      {"800", 640, 480, false, {800, 600}},  // enlarged, as it always was
      {"800", 640, 480, true, {640, 480}},
      {"800", 800, 600, true, {800, 600}},
      {"800", 801, 3, true, {800, 3}},
      {"50%", 3001, 2000, false, {1501, 1000}},
      {"50%", 1, 1, false, {1, 1}},
      {"150%", 200, 100, false, {300, 150}},
      {"150%", 200, 100, true, {200, 100}},
      {"100%", 333, 222, false, {333, 222}},
      {"1920x1080", 4000, 3000, false, {1440, 1080}},  // the height meets the box first
      {"1920x1080", 6000, 2000, false, {1920, 640}},   // the width does
      {"1920x1080", 1000, 500, false, {1920, 960}},
      {"1920x1080", 1000, 500, true, {1000, 500}},
      {"1920x1080", 2000, 500, true, {1920, 480}},  // within the height, not the width
      {"800x800", 3000, 2000, false, {800, 533}},  // a square box is its side as a longer side
      {"800x800", 2000, 3000, false, {533, 800}},
  };
  for (const Case& c : cases) {
    const ParsedSizes parsed = ParseCopySizes(c.size);
    ASSERT_TRUE(parsed.Ok()) << c.size;
    EXPECT_EQ(parsed.sizes[0].TargetFor(c.width, c.height, c.shrinkOnly), c.target)
        << c.size << " of " << c.width << "x" << c.height << (c.shrinkOnly ? ", shrink only" : "");
  }
  EXPECT_EQ(ParseCopySizes("800").sizes[0].TargetFor(3000, 2000), ComputeTargetSize(3000, 2000, 800));
}

// The names a size folder or a prefix of Pixtrim's carries: a year is one (whether its
// pictures are copies is for their sources to tell), a name Pixtrim never writes is not.
TEST(CopySizes, NamesOfCopiesOfASize) {
  for (const char* name : {"800", "11", "2024", "50%", "1920x1080"}) EXPECT_TRUE(IsCopySizeName(name)) << name;
  for (const char* name : {"", "10", "07", "0800", "1920X1080", "800,1600", "800 ", "abc", "800_x", "x800", "50 %"})
    EXPECT_FALSE(IsCopySizeName(name)) << '"' << name << '"';
}

}  // namespace
