// The start-at-sign-in entry: the exact Exec= line for program paths that
// need quoting, read back and launched by GLib's own desktop-entry code; which
// entries count as switched off; and the rewrite of an entry that names
// another program path.

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/platform/autostart.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using agent_app::autostart_entry_enabled_at;
using agent_app::autostart_target_for;
using agent_app::refresh_autostart_entry_at;
using agent_app::write_autostart_entry;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string exec_line(const std::string& entry_text) {
  std::istringstream in(entry_text);
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    if (line.starts_with("Exec=")) {
      EXPECT_EQ(found, "") << "two Exec lines";
      found = line;
    }
  }
  return found;
}

// The arguments GLib's launcher would run for an entry: its key-file reader,
// field-code expansion for a launch without files, then shell-style splitting.
std::vector<std::string> glib_argv(const fs::path& entry) {
  GKeyFile* kf = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(kf, G_KEY_FILE_DESKTOP_GROUP, "Exec", nullptr);
  g_key_file_free(kf);
  EXPECT_NE(exec, nullptr);
  if (exec == nullptr) return {};
  std::string expanded;
  for (const char* p = exec; *p; ++p) {
    if (*p == '%' && p[1] != '\0') {
      ++p;
      if (*p == '%') expanded += '%';
    } else {
      expanded += *p;
    }
  }
  g_free(exec);
  gint argc = 0;
  gchar** argv = nullptr;
  EXPECT_TRUE(g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) << expanded;
  std::vector<std::string> out;
  for (gint i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  g_strfreev(argv);
  return out;
}

struct ExecCase {
  std::string dir;        // a folder name under the temp dir
  std::string exec_tail;  // the Exec= line after the temp dir, as the file holds it
};

TEST(AutostartEntry, ExecLineNamesTheProgramExactlyAndAddsNoCommand) {
  // The file's own escaping doubles backslashes on top of the quoting rules.
  const std::vector<ExecCase> cases = {
      {"plain", "/plain/crateblossom-print --hidden"},
      {"with space", "/with space/crateblossom-print\" --hidden"},
      {"100%", "/100%%/crateblossom-print --hidden"},
      {"%f %u", "/%%f %%u/crateblossom-print\" --hidden"},
      {"it's", "/it's/crateblossom-print\" --hidden"},
      {"say \"hi\"", "/say \\\\\"hi\\\\\"/crateblossom-print\" --hidden"},
      {"a;touch pwned", "/a;touch pwned/crateblossom-print\" --hidden"},
      {"$(touch pwned)", "/\\\\$(touch pwned)/crateblossom-print\" --hidden"},
      {"`touch pwned`", "/\\\\`touch pwned\\\\`/crateblossom-print\" --hidden"},
      {"back\\slash", "/back\\\\\\\\slash/crateblossom-print\" --hidden"},
      {"a=b", "/a=b/crateblossom-print\" --hidden"},
  };
  test_support::TempDir tmp;
  const fs::path out = tmp / "argv.txt";
  g_setenv("CB_TEST_ARGV_OUT", out.c_str(), TRUE);
  g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const fs::path program = tmp / c.dir / "crateblossom-print";
    // A stand-in program that records the arguments it was started with.
    write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$CB_TEST_ARGV_OUT\"\n");
    ::chmod(program.c_str(), 0755);
    const fs::path entry = tmp / "autostart" / "com.crateblossom.printagent.desktop";
    ASSERT_TRUE(write_autostart_entry(entry, program));

    const std::string text = read_file(entry);
    const bool quoted = c.exec_tail.find('"') != std::string::npos;
    EXPECT_EQ(exec_line(text), "Exec=" + std::string(quoted ? "\"" : "") + tmp.path().string() + c.exec_tail);
    EXPECT_EQ(glib_argv(entry), (std::vector<std::string>{program.string(), "--hidden"}));
    EXPECT_TRUE(autostart_entry_enabled_at(entry).value_or(false));
    if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
      EXPECT_EQ(std::system(("desktop-file-validate " + entry.string()).c_str()), 0) << text;
    }

    // The way a session starts it: GLib's desktop-entry launcher.
    fs::remove(out);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr && c.dir.find('%') != std::string::npos) {
      // GLib looks the program up before it expands "%%", so it declines an
      // entry whose program path holds a percent sign: it starts nothing,
      // which is safe. Readers that follow the rules get the path above.
      continue;
    }
    ASSERT_NE(info, nullptr);
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    g_object_unref(info);
    for (int i = 0; i < 500 && read_file(out).find("--hidden\n") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_file(out), program.string() + "\n--hidden\n");
    EXPECT_FALSE(fs::exists(tmp / "pwned"));
  }
}

TEST(AutostartEntry, ProgramPathThatNoEntryCanNameIsRefused) {
  test_support::TempDir tmp;
  const fs::path entry = tmp / "autostart" / "e.desktop";
  const std::string bad_paths[] = {"/opt/a\nb/crateblossom-print", "/opt/a\rb/crateblossom-print",
                                   "/opt/a\tb/crateblossom-print", "/opt/\xff\xfe/crateblossom-print"};
  for (const auto& bad : bad_paths) {
    auto written = write_autostart_entry(entry, bad);
    EXPECT_FALSE(written);
    EXPECT_FALSE(fs::exists(entry));
  }
  // Nor is an existing entry rewritten with such a path.
  write_file(entry, "[Desktop Entry]\nType=Application\nName=x\nExec=/old/crateblossom-print --hidden\n");
  const std::string before = read_file(entry);
  EXPECT_FALSE(refresh_autostart_entry_at(entry, "/new\nrm -rf ~/crateblossom-print"));
  EXPECT_EQ(read_file(entry), before);
}

TEST(AutostartEntry, EntriesSwitchedOffBySessionSettingsReadAsDisabled) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    bool enabled;
  };
  const std::string head =
      "[Desktop Entry]\nType=Application\nName=Crateblossom Print\nExec=/usr/bin/crateblossom-print --hidden\n";
  const Case cases[] = {
      {"no entry", std::nullopt, false},
      {"plain entry", head, true},
      {"Hidden=true", head + "Hidden=true\n", false},
      {"Hidden=false", head + "Hidden=false\n", true},
      {"GNOME switch off", head + "X-GNOME-Autostart-enabled=false\n", false},
      {"GNOME switch on", head + "X-GNOME-Autostart-enabled=true\n", true},
      {"both off", head + "Hidden=true\nX-GNOME-Autostart-enabled=false\n", false},
      {"not a desktop entry", std::string("this is not a key file\n"), false},
      {"no desktop group", std::string("[Other]\nExec=x\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    const fs::path entry = tmp / "e.desktop";
    if (c.text) write_file(entry, *c.text);
    auto enabled = autostart_entry_enabled_at(entry);
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_EQ(*enabled, c.enabled);
  }
}

TEST(AutostartEntry, EnabledEntryNamingAnotherProgramIsPointedAtThisOne) {
  test_support::TempDir tmp;
  const fs::path entry = tmp / "e.desktop";
  const fs::path target = tmp / "new home" / ".local" / "bin" / "crateblossom-print";
  write_file(entry,
             "# written by an earlier install\n"
             "[Desktop Entry]\nType=Application\nName=Crateblossom Print\nName[de]=Crateblossom Druck\n"
             "Exec=/opt/old/crateblossom-print --hidden\nX-GNOME-Autostart-enabled=true\n");

  auto changed = refresh_autostart_entry_at(entry, target);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(glib_argv(entry), (std::vector<std::string>{target.string(), "--hidden"}));
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("Name[de]=Crateblossom Druck"), std::string::npos) << text;
  EXPECT_NE(text.find("# written by an earlier install"), std::string::npos) << text;
  EXPECT_TRUE(autostart_entry_enabled_at(entry).value_or(false));

  // Already right: left byte for byte.
  changed = refresh_autostart_entry_at(entry, target);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(read_file(entry), text);
}

TEST(AutostartEntry, EntriesThatAreOffOrUnreadableAreNotTouched) {
  const std::string cases[] = {
      "[Desktop Entry]\nType=Application\nName=x\nExec=/opt/old/crateblossom-print --hidden\nHidden=true\n",
      "[Desktop Entry]\nType=Application\nName=x\nExec=/opt/old/crateblossom-print --hidden\n"
      "X-GNOME-Autostart-enabled=false\n",
      "garbage without a group\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    test_support::TempDir tmp;
    const fs::path entry = tmp / "e.desktop";
    write_file(entry, text);
    auto changed = refresh_autostart_entry_at(entry, "/usr/bin/crateblossom-print");
    ASSERT_TRUE(changed);
    EXPECT_FALSE(*changed);
    EXPECT_EQ(read_file(entry), text);
  }
  test_support::TempDir tmp;
  auto changed = refresh_autostart_entry_at(tmp / "missing.desktop", "/usr/bin/crateblossom-print");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_FALSE(fs::exists(tmp / "missing.desktop"));
}

TEST(AutostartEntry, InstalledProgramIsStartedThroughItsLauncher) {
  test_support::TempDir tmp;
  const fs::path prefix = tmp / "home" / ".local";
  const fs::path program = prefix / "lib" / "crateblossom-print" / "crateblossom-print";
  const fs::path launcher = prefix / "bin" / "crateblossom-print";
  write_file(program, "#!/bin/sh\n");
  fs::create_directories(launcher.parent_path());

  // No launcher: the program itself.
  EXPECT_EQ(autostart_target_for(program), program);
  // The install's launcher, a relative link to the program.
  fs::create_symlink("../lib/crateblossom-print/crateblossom-print", launcher);
  EXPECT_EQ(autostart_target_for(program), launcher);
  // A launcher that leads elsewhere belongs to another install.
  fs::remove(launcher);
  write_file(tmp / "other" / "crateblossom-print", "#!/bin/sh\n");
  fs::create_symlink(tmp / "other" / "crateblossom-print", launcher);
  EXPECT_EQ(autostart_target_for(program), program);
  // A program outside an install layout (a build folder) names itself.
  EXPECT_EQ(autostart_target_for(tmp / "build" / "shell" / "crateblossom-print"),
            tmp / "build" / "shell" / "crateblossom-print");
}

}  // namespace
