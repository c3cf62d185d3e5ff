// INI files with the semantics the programs had on Windows: sections and keys
// match without regard to case, values and keys are trimmed of blanks, a value in
// matching single or double quotes loses them on read (as the Windows profile
// API does), and a rewrite keeps everything it did not change (order, comments,
// blank lines, the original spelling of names). When a section or key occurs
// twice, the first occurrence is the one read and written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::os {

// One thread at a time. Callers that share a file between threads use UpdateIniFile.
class IniFile {
 public:
  IniFile() = default;
  // Reads `path`; a missing file reads as empty and is created by Save.
  // Throws std::system_error when the file exists but cannot be read.
  static IniFile Load(std::string path);
  // Parses `text`; the result has no path until SaveAs.
  static IniFile FromText(std::string_view text);

  const std::string& Path() const { return path_; }
  // The file's text as Save would write it.
  std::string ToText() const;
  // True when a write or erase changed the content since load or save.
  bool Changed() const { return changed_; }

  // Writes the file atomically (temporary file in the same folder, then rename),
  // keeping the mode of the file it replaces. Throws std::system_error on failure,
  // std::logic_error when the object has no path.
  void Save();
  void SaveAs(std::string path);

  // The value, or `def` only when the key is absent: a present empty value wins.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def = {}) const;
  // `def` when absent or not a decimal integer.
  int64_t ReadInteger(std::string_view section, std::string_view key, int64_t def) const;
  // An integer reads true when not 0; "true" and "false" are read in any case;
  // anything else (empty included) reads as `def`.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  std::vector<std::string> Sections() const;
  // Keys of the section in file order; empty when the section is missing.
  std::vector<std::string> Keys(std::string_view section) const;
  bool SectionExists(std::string_view section) const;
  bool KeyExists(std::string_view section, std::string_view key) const;

  // Updates the value in place; a new key goes after the last key of its section,
  // a new section at the end of the file. Throws std::invalid_argument for an empty
  // or malformed name or a value with a line break.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int64_t value);
  // Written as "1" or "0".
  void WriteBool(std::string_view section, std::string_view key, bool value);
  // Erasing what does not exist is harmless.
  void EraseKey(std::string_view section, std::string_view key);
  void EraseSection(std::string_view section);

 private:
  struct Line {
    enum class Kind { kOther, kSection, kKey };
    Kind kind = Kind::kOther;
    std::string text;   // the line as written, without its line break
    std::string name;   // section or key name, trimmed
    std::string value;  // key value, trimmed, quotes kept
  };
  // [begin, end) of the first section of that name; begin is its header line.
  bool FindSection(std::string_view section, size_t& begin, size_t& end) const;
  std::optional<size_t> FindKey(std::string_view section, std::string_view key) const;

  std::string path_;
  std::vector<Line> lines_;
  std::string eol_ = "\n";
  bool bom_ = false;
  bool changed_ = false;
};

// Loads `path`, lets `change` edit it and saves it when something changed, all
// under one process-wide lock, so that threads writing the same files never lose
// each other's updates. Returns true when the file was written. Safe for
// concurrent use; exceptions of `change` and of the file system pass through.
bool UpdateIniFile(const std::string& path, const std::function<void(IniFile&)>& change);
// UpdateIniFile for one key.
bool WriteIniString(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value);

}  // namespace platform::os
