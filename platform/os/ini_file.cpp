/*
 * Keeps an INI file as a list of lines, so that an edit touches only the lines it concerns and the
 * rest is written back with its text as read. FromText sorts each line into section, key or other;
 * FindSection and FindKey search that list anew for each lookup, and the reads, writes and erases
 * build on them. Edits set changed_, and UpdateIniFile saves only when it is set, holding one
 * process-wide lock from load to save. Save writes a temporary file, renames it over the target
 * and then clears changed_.
 */
#include "platform/os/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/os/ascii.h"
#include "platform/os/file_io.h"
#include "platform/os/mutex.h"
#include "platform/os/switches.h"

namespace platform::os {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

std::string_view StripQuotes(std::string_view v) {
  // A lone quote is both front and back, so the size test keeps it as it is. Only the outer pair
  // goes; quotes further in stay.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

void CheckName(std::string_view what, std::string_view name, std::string_view forbidden) {
  // Rejects a blank name and one holding a character that has a meaning in the syntax: a key
  // written as a=b would read back as key a.
  if (ascii::Trim(name).empty() || name.find_first_of(forbidden) != std::string_view::npos) {
    throw std::invalid_argument("invalid INI " + std::string(what) + " name: \"" + std::string(name) + "\"");
  }
}

// Mode for a file that did not exist: what open(0666) would give under the umask.
// Read from /proc because umask() itself would change it for every thread.
mode_t NewFileMode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return 0666 & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
  }
  return 0644;
}

// The file a rename must replace: the target of a symbolic link, so the link stays.
std::string ResolveTarget(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return path;
}

bool ContainsIgnoreCase(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names) {
    if (ascii::IEquals(n, name)) return true;
  }
  return false;
}

Mutex& UpdateMutex() {
  static Mutex* mu = new Mutex();  // leaked: writers may run during exit
  return *mu;
}

}  // namespace

IniFile IniFile::Load(std::string path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as empty. Any other failure throws, since going on would let a
    // later Save replace a file that was never read.
    if (errno != ENOENT) ThrowErrno(errno, "cannot open " + path);
  } else {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        ThrowErrno(err, "cannot read " + path);
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  IniFile ini = FromText(text);
  ini.path_ = std::move(path);
  return ini;
}

IniFile IniFile::FromText(std::string_view text) {
  IniFile ini;
  if (text.substr(0, kBom.size()) == kBom) {
    ini.bom_ = true;
    text.remove_prefix(kBom.size());
  }
  size_t first_nl = text.find('\n');
  // The first line break decides for the whole file: ToText ends every line with eol_, so mixed
  // endings become one kind and a last line without a break gains one.
  if (first_nl != std::string_view::npos && first_nl > 0 && text[first_nl - 1] == '\r') ini.eol_ = "\r\n";
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

    Line line;
    line.text = std::string(raw);
    std::string_view t = ascii::Trim(raw);
    if (t.empty() || t.front() == ';' || t.front() == '#') {
      // blank or comment: kept as it stands
    } else if (t.front() == '[') {
      line.kind = Line::Kind::kSection;
      // Without a closing bracket find gives npos and the rest of the line is the name. Text after
      // the bracket is left out of the name but stays in line.text.
      line.name = std::string(ascii::Trim(t.substr(1, t.find(']') - 1)));
    } else if (size_t eq = t.find('='); eq != std::string_view::npos && !ascii::Trim(t.substr(0, eq)).empty()) {
      // The split is at the first '=', so a=b=c has the name a and the value b=c. A line with
      // nothing before its '=' stays kOther and is only carried along.
      line.kind = Line::Kind::kKey;
      line.name = std::string(ascii::Trim(t.substr(0, eq)));
      line.value = std::string(ascii::Trim(t.substr(eq + 1)));
    }
    ini.lines_.push_back(std::move(line));
  }
  return ini;
}

std::string IniFile::ToText() const {
  std::string out;
  if (bom_) out += kBom;
  for (const Line& line : lines_) {
    out += line.text;
    out += eol_;
  }
  return out;
}

void IniFile::Save() {
  if (path_.empty()) throw std::logic_error("INI file has no path to save to");
  std::string target = ResolveTarget(path_);
  struct stat st {};
  // The rename brings in a new file, so the old file's mode has to be read here and put on it by
  // fchmod.
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : NewFileMode();

  std::string tmp = target + ".tmpXXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) ThrowErrno(errno, "cannot create a temporary file beside " + target);
  try {
    if (int err = WriteAll(fd, ToText()); err != 0) ThrowErrno(err, "cannot write " + tmp);
    if (::fchmod(fd, mode) != 0) ThrowErrno(errno, "cannot set the mode of " + tmp);
    if (::fsync(fd) != 0) ThrowErrno(errno, "cannot flush " + tmp);
    if (::close(fd) != 0) {
      // -1 tells the handler below not to close again; a second close could hit a descriptor
      // another thread has just been given.
      fd = -1;
      ThrowErrno(errno, "cannot close " + tmp);
    }
    fd = -1;
    if (::rename(tmp.c_str(), target.c_str()) != 0) ThrowErrno(errno, "cannot replace " + target);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // Reached only after the rename: a failed save leaves changed_ set, so the edits still count as
  // unsaved.
  changed_ = false;
}

void IniFile::SaveAs(std::string path) {
  path_ = std::move(path);
  Save();
}

// The first match ends the search, so a later section of the same name stays out of sight until
// this one is erased. begin and end are set only when the result is true.
bool IniFile::FindSection(std::string_view section, size_t& begin, size_t& end) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind != Line::Kind::kSection || !ascii::IEquals(lines_[i].name, ascii::Trim(section))) continue;
    begin = i;
    end = i + 1;
    while (end < lines_.size() && lines_[end].kind != Line::Kind::kSection) ++end;
    return true;
  }
  return false;
}

std::optional<size_t> IniFile::FindKey(std::string_view section, std::string_view key) const {
  size_t begin = 0, end = 0;
  if (!FindSection(section, begin, end)) return std::nullopt;
  key = ascii::Trim(key);
  for (size_t i = begin + 1; i < end; ++i) {
    if (lines_[i].kind == Line::Kind::kKey && ascii::IEquals(lines_[i].name, key)) return i;
  }
  return std::nullopt;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  auto at = FindKey(section, key);
  if (!at) return std::string(def);
  return std::string(StripQuotes(lines_[*at].value));
}

int64_t IniFile::ReadInteger(std::string_view section, std::string_view key, int64_t def) const {
  auto at = FindKey(section, key);
  if (!at) return def;
  return ascii::ParseInt64(StripQuotes(lines_[*at].value)).value_or(def);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  auto at = FindKey(section, key);
  if (!at) return def;
  std::string_view v = StripQuotes(lines_[*at].value);
  if (auto n = ascii::ParseInt64(v)) return *n != 0;
  if (ascii::IEquals(v, "true")) return true;
  if (ascii::IEquals(v, "false")) return false;
  return def;
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> out;
  for (const Line& line : lines_) {
    if (line.kind == Line::Kind::kSection && !ContainsIgnoreCase(out, line.name)) out.push_back(line.name);
  }
  return out;
}

std::vector<std::string> IniFile::Keys(std::string_view section) const {
  std::vector<std::string> out;
  size_t begin = 0, end = 0;
  if (!FindSection(section, begin, end)) return out;
  for (size_t i = begin + 1; i < end; ++i) {
    if (lines_[i].kind == Line::Kind::kKey && !ContainsIgnoreCase(out, lines_[i].name)) out.push_back(lines_[i].name);
  }
  return out;
}

bool IniFile::SectionExists(std::string_view section) const {
  size_t begin = 0, end = 0;
  return FindSection(section, begin, end);
}

bool IniFile::KeyExists(std::string_view section, std::string_view key) const {
  return FindKey(section, key).has_value();
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  CheckName("section", section, "[]\r\n");
  CheckName("key", key, "=\r\n");
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw std::invalid_argument("INI value of \"" + std::string(key) + "\" has a line break");
  }
  section = ascii::Trim(section);
  key = ascii::Trim(key);
  std::string_view trimmed = ascii::Trim(value);

  if (auto at = FindKey(section, key)) {
    Line& line = lines_[*at];
    // The stored value keeps its quotes, so writing a bare x over a quoted one counts as a change,
    // while writing the same text leaves the line and changed_ alone.
    if (line.value == trimmed) return;
    line.value = std::string(trimmed);
    line.text = line.name + "=" + line.value;  // the key keeps its spelling
    changed_ = true;
    return;
  }
  Line line;
  line.kind = Line::Kind::kKey;
  line.name = std::string(key);
  line.value = std::string(trimmed);
  line.text = line.name + "=" + line.value;
  size_t begin = 0, end = 0;
  if (FindSection(section, begin, end)) {
    // After the last key: blank lines and comments before the next header stay with it.
    size_t at = begin + 1;
    // With [a], x=1, a blank line and [b] at indexes 0 to 3, begin is 0 and end is 3; x=1 moves at
    // to 2, and the new key lands before the blank line. A section without keys takes it right
    // after its header.
    for (size_t i = begin + 1; i < end; ++i) {
      if (lines_[i].kind == Line::Kind::kKey) at = i + 1;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
  } else {
    // A blank line sets the new section apart, unless the file is empty or already ends in one.
    if (!lines_.empty() && !ascii::Trim(lines_.back().text).empty()) lines_.push_back(Line{});
    Line header;
    header.kind = Line::Kind::kSection;
    header.name = std::string(section);
    header.text = "[" + header.name + "]";
    lines_.push_back(std::move(header));
    lines_.push_back(std::move(line));
  }
  changed_ = true;
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

// Only the first section of that name is searched; a copy in a later section of the same name
// stays, unseen by FindKey.
void IniFile::EraseKey(std::string_view section, std::string_view key) {
  // Every copy of the key in the section goes, so that it reads as absent afterwards.
  while (auto at = FindKey(section, key)) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*at));
    changed_ = true;
  }
}

void IniFile::EraseSection(std::string_view section) {
  size_t begin = 0, end = 0;
  // Erasing the first section uncovers the next of the same name, so the loop runs until none is
  // left. Comments and blank lines up to the next header go too.
  while (FindSection(section, begin, end)) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(begin),
                 lines_.begin() + static_cast<std::ptrdiff_t>(end));
    changed_ = true;
  }
}

bool UpdateIniFile(const std::string& path, const std::function<void(IniFile&)>& change) {
  MutexLock lock(UpdateMutex());
  IniFile ini = IniFile::Load(path);
  // change runs under the lock, so it must not call UpdateIniFile or WriteIniString itself. If it
  // throws, nothing is saved.
  change(ini);
  if (!ini.Changed()) return false;
  ini.Save();
  return true;
}

bool WriteIniString(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value) {
  return UpdateIniFile(path, [&](IniFile& ini) { ini.WriteString(section, key, value); });
}

}  // namespace platform::os
