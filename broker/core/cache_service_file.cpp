// DESIGN
// ------
// One lock (mu_) per object guards its memory copy and its file work; the
// factory gives each thread its own object, so the lock is never contended
// there. Objects on one folder share no lock: a file is replaced whole by a
// rename, so a reader, also in another process, finds the old entry or the new
// one, never half of one. Dead entries leave the memory copy when read; their
// files stay until the key is written or cleared again.
#include "broker/core/cache_service_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "broker/core/safe_file_name.h"
#include "platform/os/file_io.h"
#include "product/date_time.h"

namespace broker::core {

namespace {

constexpr std::string_view kFimLinha = "\r\n";

std::string ComBarra(std::string pasta) {
  if (pasta.empty() || pasta.back() != '/') pasta += '/';
  return pasta;
}

}  // namespace

TCacheServiceFile::TCacheServiceFile(std::string pasta, int ttl_padrao, platform::os::Clock& clock)
    : FFilePath(ComBarra(std::move(pasta))), FTTLDefault(ttl_padrao), clock_(clock) {}

std::string TCacheServiceFile::NomeArquivo(std::string_view chave) const {
  std::string nome;
  AppendFileNamePart(chave, nome);
  return FFilePath + FitFileName(std::move(nome), kExtensao);
}

bool TCacheServiceFile::GetValue(std::string_view chave, std::string& valor) {
  valor.clear();
  platform::MutexLock lock(mu_);
  auto it = FMemory.find(chave);
  if (it == FMemory.end()) {
    std::optional<TCacheItem> lido = LerArquivoLocked(chave);
    if (!lido) return false;
    it = FMemory.insert_or_assign(std::string(chave), std::move(*lido)).first;
  }
  const TCacheItem& item = it->second;
  if (item.ExpireAt && *item.ExpireAt <= clock_.SystemNow()) {
    FMemory.erase(it);
    return false;
  }
  valor = item.Value;
  return true;
}

std::optional<TCacheServiceFile::TCacheItem> TCacheServiceFile::LerArquivoLocked(std::string_view chave) {
  const std::string caminho = NomeArquivo(chave);
  std::string conteudo;
  if (const int erro = platform::os::ReadWholeFile(caminho, conteudo); erro != 0) {
    if (erro == ENOENT || erro == ENOTDIR) return std::nullopt;
    throw std::system_error(erro, std::generic_category(), "cannot read " + caminho);
  }
  // One line, for this key: any other shape is a value or key the line cannot
  // hold, and reads as no entry rather than as part of one.
  if (!conteudo.ends_with(kFimLinha)) return std::nullopt;
  const std::string_view linha = std::string_view(conteudo).substr(0, conteudo.size() - kFimLinha.size());
  if (linha.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  const size_t igual = linha.find('=');
  if (igual == std::string_view::npos || linha.substr(0, igual) != chave) return std::nullopt;
  const std::string_view resto = linha.substr(igual + 1);
  // Our expiry text never holds the marker; a value may.
  const size_t marca = resto.rfind(kMarcaExpira);
  if (marca == std::string_view::npos) return std::nullopt;
  TCacheItem item;
  item.Value = std::string(resto.substr(0, marca));
  const std::string_view expira = resto.substr(marca + kMarcaExpira.size());
  if (!expira.empty()) {
    item.ExpireAt = product::ParseDateTimeText(expira);
    if (!item.ExpireAt) return std::nullopt;
  }
  return item;
}

void TCacheServiceFile::SetValue(std::string_view chave, std::string_view valor, int ttl) {
  TCacheItem item;
  item.Value = std::string(valor);
  if (ttl >= 0) item.ExpireAt = clock_.SystemNow() + std::chrono::seconds(ttl == 0 ? FTTLDefault : ttl);
  std::string linha = std::string(chave) + "=" + item.Value + std::string(kMarcaExpira) +
                      (item.ExpireAt ? product::DateTimeText(*item.ExpireAt) : std::string{}) + std::string(kFimLinha);
  platform::MutexLock lock(mu_);
  FMemory.insert_or_assign(std::string(chave), std::move(item));
  // One level only: the temporary folder above is the packages' to make.
  if (::mkdir(FFilePath.c_str(), 0700) != 0 && errno != EEXIST) return;
  platform::os::ReplaceFile(NomeArquivo(chave), linha);
}

void TCacheServiceFile::ClearValue(std::string_view chave) {
  platform::MutexLock lock(mu_);
  if (auto it = FMemory.find(chave); it != FMemory.end()) FMemory.erase(it);
  const std::string caminho = NomeArquivo(chave);
  if (::unlink(caminho.c_str()) != 0 && errno != ENOENT) {
    const int erro = errno;
    throw std::system_error(erro, std::generic_category(), "cannot delete " + caminho);
  }
}

}  // namespace broker::core
