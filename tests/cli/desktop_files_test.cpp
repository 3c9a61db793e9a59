// The desktop's view of Pixtrim: the media types name every format read, and the per-user
// file-manager actions merge into what is there without losing any of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "cli/desktop_files.h"
#include "cli/file_manager_actions.h"
#include "codecs/formats.h"
#include "support/files.h"

using namespace support;

namespace {

constexpr const char* kGlobs = "/usr/share/mime/globs2";

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace

// Every extension of the format table that shared-mime-info knows gives a type the desktop
// entry, the service menu, the Nemo actions and the metainfo list (they all take this list):
// a format added to the table without its type would get no "Open With Pixtrim".
TEST(DesktopFiles, MediaTypesNameEveryFormatRead) {
  std::ifstream globs(kGlobs);
  if (!globs) GTEST_SKIP() << kGlobs << " is not installed (shared-mime-info)";
  const auto listed = OpenedMediaTypes();
  std::string line;
  int known = 0;
  while (std::getline(globs, line)) {
    // weight:type:glob
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (line.starts_with('#') || second == std::string::npos) continue;
    const std::string type = line.substr(first + 1, second - first - 1);
    const std::string glob = line.substr(second + 1, line.find(':', second + 1) - second - 1);
    if (!glob.starts_with("*.")) continue;
    for (const FormatEntry& format : Formats())
      for (const std::string_view key : format.extensions)
        if (glob.substr(2) == key) {
          ++known;
          EXPECT_NE(std::find(listed.begin(), listed.end(), type), listed.end())
              << format.name << ": " << type << " for " << glob << " is not listed";
        }
  }
  EXPECT_GT(known, 20);  // the glob file was read
  for (const char* phone : {"image/heic", "image/heif", "image/avif", "image/webp", "image/jxl"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), phone), listed.end()) << phone;
}

struct MergeCase {
  const char* name;
  std::optional<std::string> existing;
  int added;
  bool refused;
};

// The existing file's text stays whole around what is added; an action already there (by its
// unique id) is not added again.
TEST(DesktopFiles, ThunarActionsMergeIntoWhatIsThere) {
  const std::string foreign =
      "<action><name>Open Terminal Here</name><unique-id>1-1</unique-id><command>exo-open %f</command></action>\n";
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n";
  const std::string ours800 = ThunarAction(ShrinkPresets()[0], "/usr/bin/pixtrim");
  const MergeCase cases[] = {
      {"no file yet", std::nullopt, 4, false},
      {"another program's action", head + foreign + "</actions>\n", 4, false},
      {"one of ours there", head + foreign + ours800 + "</actions>\n", 3, false},
      {"all of ours there", MergeThunarActions(head + "</actions>\n", "/usr/bin/pixtrim").text, 0, false},
      {"not an actions file", std::string("<other/>\n"), 0, true},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ThunarMerge merge = MergeThunarActions(c.existing, "/usr/bin/pixtrim");
    EXPECT_EQ(merge.added, c.added);
    EXPECT_EQ(!merge.refusal.empty(), c.refused);
    if (c.refused) continue;
    EXPECT_EQ(Count(merge.text, "<unique-id>pixtrim-"), 4u);
    EXPECT_EQ(Count(merge.text, "</actions>"), 1u);
    if (c.existing) {
      const std::string& before = *c.existing;
      const size_t end = before.rfind("</actions>");
      EXPECT_TRUE(merge.text.starts_with(before.substr(0, end)));
      EXPECT_TRUE(merge.text.ends_with(before.substr(end)));
    }
  }
}

// The command goes between single quotes for the shell that reads it, and escaped for XML.
TEST(DesktopFiles, CommandsAreQuotedForTheirReaders) {
  const ShrinkPreset& preset = ShrinkPresets()[0];
  const std::string command = "/opt/it's & more/pixtrim";
  EXPECT_NE(ThunarAction(preset, command).find("<command>'/opt/it'\\''s &amp; more/pixtrim' --size 800 -- %F</command>"),
            std::string::npos);
  EXPECT_NE(NautilusScript(preset, command).find("exec '/opt/it'\\''s & more/pixtrim' --size 800 -- \"$@\"\n"),
            std::string::npos);
}

// A script of the same name that another program wrote stays, and the run says so; ours are
// written beside it.
TEST(DesktopFiles, AnotherProgramsScriptStays) {
  TempFolder home;
  const UserFolders folders{home / "data", home / "config", false};
  const std::string scripts = home / "data/nautilus/scripts/Pixtrim";
  std::filesystem::create_directories(scripts);
  const std::string theirs = scripts + "/" + NautilusScriptName(ShrinkPresets()[0], false);
  WriteFileText(theirs, "#!/bin/sh\necho mine\n");
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(InstallFileManagerActions(folders, "/usr/bin/pixtrim", out, err), 1);
  EXPECT_EQ(ReadFileText(theirs), "#!/bin/sh\necho mine\n");
  EXPECT_NE(err.str().find("another program's script"), std::string::npos) << err.str();
  EXPECT_NE(out.str().find("Nautilus: 3 scripts written"), std::string::npos) << out.str();
  EXPECT_EQ(FolderNames(scripts).size(), 4u);  // no temporary file left
}
