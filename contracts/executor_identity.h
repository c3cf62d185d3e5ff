// What a job executor adds to its readiness answer (`GET /root/timestamp`) so
// that its job server can tell it from another program on the port: its /nome
// and its connection name, percent-encoded. The executor host writes them and
// the job server's probe reads them.
#pragma once

#include <string_view>

namespace contracts {

inline constexpr std::string_view kHeaderNomeExecutor = "Executor-Nome";
inline constexpr std::string_view kHeaderConexaoExecutor = "Executor-Conexao";

}  // namespace contracts
