// The file store of the cache service: one file per key in its folder plus an
// in-memory copy of the entries this object wrote or read.
//
// A key's file is named by the rule of safe_file_name.h, with ".entry" after
// it, and holds one line ended by CR LF:
//   <key>=<value>!ExpireAt!<expiry>
// the key and value unchanged, the expiry as the packages' date-time text
// (product::DateTimeText: short date and long time of the process settings),
// empty for an entry that never expires. A file is read back only when it
// holds that one line for its own key: a key with "=" or a value with a line
// break lives in the memory copy only, and a value holding "!ExpireAt!" reads
// back whole (the expiry is after the last marker). An expiry that does not
// parse reads as no entry.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "broker/core/cache_service.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"

namespace broker::core {

// Thread rule: safe for concurrent use (each object serialises its own work).
// Objects on one folder share its files without a common lock: files are
// replaced whole, so a reader sees an old or a new entry, and an object may
// serve from its memory copy a value another has since replaced in the file,
// until that entry dies.
class TCacheServiceFile final : public ICacheService {
 public:
  static constexpr std::string_view kExtensao = ".entry";
  static constexpr std::string_view kMarcaExpira = "!ExpireAt!";

  // `pasta`: the folder (created, one level, on the first write); `ttl_padrao`:
  // seconds for a TTL of 0; `clock` must outlive this object.
  TCacheServiceFile(std::string pasta, int ttl_padrao, platform::os::Clock& clock);

  // From the memory copy, else from the key's file. Throws std::system_error
  // when the file exists but cannot be read.
  bool GetValue(std::string_view chave, std::string& valor) override;
  // Updates the memory copy, then replaces the key's file. When the folder
  // cannot be created only the memory copy changes; throws std::system_error
  // when the file cannot be written (the memory copy stays updated).
  void SetValue(std::string_view chave, std::string_view valor, int ttl) override;
  // Drops the memory copy and deletes the file; throws std::system_error when
  // a file that exists cannot be deleted.
  void ClearValue(std::string_view chave) override;

  // The full path of the file of `chave`.
  std::string NomeArquivo(std::string_view chave) const;

 private:
  struct TCacheItem {
    std::string Value;
    std::optional<platform::os::Clock::WallTime> ExpireAt;  // none: never expires
  };
  // The entry of `chave` its file holds, if any and if it is whole.
  std::optional<TCacheItem> LerArquivoLocked(std::string_view chave) REQUIRES(mu_);

  const std::string FFilePath;  // with a trailing '/'
  const int FTTLDefault;
  platform::os::Clock& clock_;

  platform::Mutex mu_;
  std::map<std::string, TCacheItem, std::less<>> FMemory GUARDED_BY(mu_);
};

}  // namespace broker::core
