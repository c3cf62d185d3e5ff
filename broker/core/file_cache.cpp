// DESIGN
// Threads: any. Files are published whole (CreateFileExclusive writes a
// temporary file and links it into place), so FindCache and RegisterCache need
// no lock, not even between processes; a racing second writer keeps the first
// value. CleanCache takes the object's lock so two calls do not purge and copy
// at once; the copy of Versao.ini is replaced by a rename, so a reader in
// another process sees the old or the new copy, never half of one.
#include "broker/core/file_cache.h"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <utility>

#include "broker/core/safe_file_name.h"
#include "platform/os/file_io.h"
#include "platform/os/program_paths.h"
#include "product/nconfig.h"
#include "platform/rest/logging.h"

namespace broker::core {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

constexpr std::string_view kExtensao = ".cache";

std::string ComBarra(std::string pasta) {
  if (pasta.empty() || pasta.back() != '/') pasta += '/';
  return pasta;
}

enum class Leitura { kLido, kAusente, kFalhou };

Leitura LerArquivo(const std::string& caminho, std::string& conteudo) {
  switch (platform::os::ReadWholeFile(caminho, conteudo)) {
    case 0:
      return Leitura::kLido;
    case ENOENT:
    case ENOTDIR:
      return Leitura::kAusente;
    default:
      return Leitura::kFalhou;
  }
}

}  // namespace

std::string TextoParteCache(const json::Value& parte) {
  switch (parte.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::string:
      return std::string(parte.get_string());
    case boost::json::kind::int64:
      return std::to_string(parte.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(parte.get_uint64());
    case boost::json::kind::double_: {
      char buffer[64];
      const auto fim = std::to_chars(buffer, buffer + sizeof buffer, parte.get_double()).ptr;
      return std::string(buffer, fim);
    }
    case boost::json::kind::bool_:
      return parte.get_bool() ? "True" : "False";
    default:
      return json::Serialize(parte);
  }
}

std::string FileBackedCache::PastaPadrao(std::string_view pasta_programa) {
  return ComBarra(std::string(pasta_programa)) + "temp/cache/";
}

FileBackedCache::FileBackedCache(std::string pasta, std::string pasta_programa, platform::os::Clock& clock)
    : pasta_(ComBarra(std::move(pasta))),
      pasta_programa_(ComBarra(pasta_programa.empty() ? platform::os::ProgramFolder() : std::move(pasta_programa))),
      clock_(clock) {}

std::string FileBackedCache::NomeArquivo(const json::Array& partes) const {
  std::string nome;
  for (const json::Value& parte : partes) {
    nome += '_';
    AppendFileNamePart(TextoParteCache(parte), nome);
  }
  return pasta_ + FitFileName(std::move(nome), kExtensao);
}

json::Value FileBackedCache::FindCache(const json::Array& partes) {
  const std::string caminho = NomeArquivo(partes);
  std::string conteudo;
  for (int falhas = 0;;) {
    switch (LerArquivo(caminho, conteudo)) {
      case Leitura::kAusente:
        return nullptr;
      case Leitura::kLido:
        try {
          return json::Parse(conteudo);
        } catch (const json::JsonError&) {
        }
        break;
      case Leitura::kFalhou:
        break;
    }
    if (++falhas >= kFalhasLeitura) return nullptr;
    clock_.SleepFor(kPausaLeitura, {});
  }
}

void FileBackedCache::RegisterCache(const json::Array& partes, const json::Value& valor) {
  const std::string caminho = NomeArquivo(partes);
  fs::create_directories(pasta_);
  platform::os::CreateFileExclusive(caminho, json::Serialize(valor));
}

void FileBackedCache::CleanCache() {
  platform::MutexLock lock(limpeza_mu_);
  const std::string versao_programa = pasta_programa_ + std::string(product::kVersaoFileName);
  std::string conteudo;
  if (LerArquivo(versao_programa, conteudo) != Leitura::kLido) {
    // Without the running version nothing tells whether the results are stale;
    // the program goes on with the cache as it is.
    platform::log::Write(platform::log::kError, "TnFileCache",
                         "Cache de resultados não verificado: não foi possível ler " + versao_programa);
    return;
  }
  const std::string copia = pasta_ + std::string(product::kVersaoFileName);
  if (fs::is_directory(pasta_)) {
    if (product::PegarVersaoProduto(pasta_) == product::PegarVersaoProduto(pasta_programa_)) {
      return;
    }
    for (const fs::directory_entry& entrada : fs::directory_iterator(pasta_)) {
      const std::string nome = entrada.path().filename().string();
      if (nome.size() > kExtensao.size() && nome.ends_with(kExtensao) && entrada.is_regular_file()) {
        std::error_code ec;
        fs::remove(entrada.path(), ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
          throw std::system_error(ec, "cannot delete " + entrada.path().string());
        }
      }
    }
  } else {
    fs::create_directories(pasta_);
  }
  // Copied last: a purge cut short is done again at the next start.
  platform::os::ReplaceFile(copia, conteudo, 0644);
}

}  // namespace broker::core
