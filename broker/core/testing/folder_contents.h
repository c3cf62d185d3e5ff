// What the file tests read back: a file's bytes and the names in a folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace broker::core::testing {

inline std::string LerBytes(const std::filesystem::path& caminho) {
  std::ifstream in(caminho, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::set<std::string> NomesNaPasta(const std::filesystem::path& pasta) {
  std::set<std::string> nomes;
  for (const auto& e : std::filesystem::directory_iterator(pasta)) nomes.insert(e.path().filename().string());
  return nomes;
}

}  // namespace broker::core::testing
