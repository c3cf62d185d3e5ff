// The disk result cache: results keyed by a list of parts, one file per key in
// the cache folder, written once and wiped when the product version changes.
//
//   FileBackedCache cache(FileBackedCache::PastaPadrao(os::ProgramFolder()), os::ProgramFolder(), clock);
//   cache.CleanCache();                                   // once, at start
//   json::Value v = cache.FindCache({"Consulta", base, 3});
//   if (v.is_null()) cache.RegisterCache({"Consulta", base, 3}, resultado);
//
// The file of a key is the folder + "_" + each part's text ("null" for a null
// part) + ".cache": the parts "a", null and 3 give "_a_null_3.cache". Each
// part's text is escaped, and a name too long for the file system hashed, by
// the rule of safe_file_name.h, so that it can never name another folder or
// run into the next part.
// The folder also holds a copy of the product's Versao.ini: the version that
// the cached results belong to.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/rest/json.h"

namespace broker::core {

// Thread rule: safe for concurrent use, also by several processes sharing the
// folder (files appear whole or not at all). CleanCache calls of one object
// run one at a time.
class FileBackedCache {
 public:
  static constexpr int kFalhasLeitura = 6;
  static constexpr std::chrono::milliseconds kPausaLeitura{10};

  // The cache folder of a program folder: "<pasta_programa>temp/cache/".
  static std::string PastaPadrao(std::string_view pasta_programa);

  // `pasta`: the cache folder; `pasta_programa`: the folder whose Versao.ini
  // is the running product's; `clock` times the read retries and must outlive
  // this object.
  FileBackedCache(std::string pasta, std::string pasta_programa, platform::os::Clock& clock);
  FileBackedCache(const FileBackedCache&) = delete;
  FileBackedCache& operator=(const FileBackedCache&) = delete;

  // The document cached for `partes`; null when there is none, or when the file
  // could not be read and parsed kFalhasLeitura times, kPausaLeitura apart.
  platform::json::Value FindCache(const platform::json::Array& partes);
  // Creates the folder when missing and stores `valor` for `partes` unless a
  // value is stored already (the first one stays). Throws std::system_error
  // when the folder or the file cannot be written.
  void RegisterCache(const platform::json::Array& partes, const platform::json::Value& valor);
  // Wipes the cached results when the version recorded in the folder differs
  // from the running product's: deletes every "*.cache" file and copies the
  // program's Versao.ini in; creates the folder (with the copy) when missing;
  // the same version leaves everything as it is. Without a Versao.ini in the
  // program folder nothing is wiped and the fact is logged at error level.
  // Throws std::system_error when the folder or files cannot be changed.
  void CleanCache();

  // The full path of the file of `partes`.
  std::string NomeArquivo(const platform::json::Array& partes) const;
  const std::string& Pasta() const { return pasta_; }

 private:
  const std::string pasta_;  // with a trailing '/'
  const std::string pasta_programa_;
  platform::os::Clock& clock_;
  platform::Mutex limpeza_mu_;  // one CleanCache at a time
};

// The text of one key part before it is escaped into a file name: a string's
// text, a number's decimal text, "True"/"False", "null", and the JSON text of
// an array or object.
std::string TextoParteCache(const platform::json::Value& parte);

}  // namespace broker::core
