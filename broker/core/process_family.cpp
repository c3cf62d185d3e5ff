#include "broker/core/process_family.h"

#include <algorithm>

#include "platform/os/ascii.h"

namespace broker::core {
namespace {

// The first `n` letters of `prefixo`, which must all be there in `nome`.
bool ComecaCom(std::string_view nome, std::string_view prefixo, size_t n) {
  return prefixo.size() >= n && platform::ascii::IStartsWith(nome, prefixo.substr(0, n));
}

bool EhClonavel(ProcessRole r) {
  return r == ProcessRole::kBrokerWorker || r == ProcessRole::kApiWorker || r == ProcessRole::kJobExecutor;
}

}  // namespace

const FamilyProgram* ProgramOf(std::string_view file_name) {
  const FamilyProgram* achado = nullptr;
  for (const FamilyProgram& p : kProcessFamily) {
    if (platform::ascii::IStartsWith(file_name, p.name) && (!achado || p.name.size() > achado->name.size())) {
      achado = &p;
    }
  }
  return achado;
}

bool IsProgram(std::string_view file_name, ProcessRole role) {
  constexpr std::string_view kExe = ".exe";
  if (file_name.size() > kExe.size() && platform::ascii::IEquals(file_name.substr(file_name.size() - kExe.size()), kExe)) {
    file_name.remove_suffix(kExe.size());
  }
  return std::any_of(std::begin(kProcessFamily), std::end(kProcessFamily), [&](const FamilyProgram& p) {
    return p.role == role && platform::ascii::IEquals(file_name, p.name);
  });
}

bool IsCloneExecutable(std::string_view file_name) {
  return std::any_of(std::begin(kProcessFamily), std::end(kProcessFamily), [&](const FamilyProgram& p) {
    return EhClonavel(p.role) && ComecaCom(file_name, p.name, kLetrasClone);
  });
}

std::string_view LineOf(std::string_view file_name, std::span<const std::string_view> lines) {
  for (const FamilyProgram& p : kProcessFamily) {
    const bool escolhida =
        lines.empty() || std::any_of(lines.begin(), lines.end(), [&](std::string_view l) { return l == p.line; });
    if (escolhida && ComecaCom(file_name, p.line, kLetrasLinha)) return p.line;
  }
  return {};
}

}  // namespace broker::core
