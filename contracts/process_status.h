// The status rule of process and job runs, shared by the programs that answer
// them (the worker host) and the job server that forwards them: the answer is
// 500 when the result text holds one of the error texts, case-sensitively,
// else 200. The worker looks for the error members in double quotes; the
// executor and the job server's forwarded process service for the bare word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace contracts {

inline std::vector<std::string> TextosErroWorker() {
  return {"\"error\"", "\"Erro\"", "Out of memory", "Insufficient memory for this operation",
          "Invalid class typecast"};
}
inline std::vector<std::string> TextosErroExecutor() {
  return {"error", "\"Erro\"", "Out of memory", "Insufficient memory for this operation", "Invalid class typecast"};
}

// 500 when `resultado` holds one of `textos_erro` (case-sensitive), else 200.
inline int StatusDoResultado(std::string_view resultado, const std::vector<std::string>& textos_erro) {
  for (const std::string& t : textos_erro) {
    if (resultado.find(t) != std::string_view::npos) return 500;
  }
  return 200;
}

}  // namespace contracts
