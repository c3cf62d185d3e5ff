// InCloneControl that records each call (see CallRecorder). Out parameters and
// function results are the recorder's answer, tagged with "out" or "result".
#pragma once

#include "contracts/clone_control.h"
#include "contracts/testing/call_recorder.h"

namespace contracts::testing {

// Methods with an output pass the recorder's answer through Tag; the others discard it, so for
// them the recorder is the only evidence of the call.
class FakeCloneControl final : public InCloneControl {
 public:
  CallRecorder recorder;

  void CloneStart(const std::string& nome, const platform::json::Value& session, platform::json::Value& data,
                  const platform::json::Value& connection) override {
    // Only the inputs are recorded, so data is missing from the arguments. If a failure is armed,
    // Record throws before the assignment and data keeps its old value.
    data = Tag(recorder.Record("CloneStart", {nome, session, connection}), "out");
  }
  void CloneFinalize(const std::string& nome) override { recorder.Record("CloneFinalize", {nome}); }
  void Reiniciar() override { recorder.Record("Reiniciar", {}); }
  void Finalizar() override { recorder.Record("Finalizar", {}); }
  platform::json::Value Alive() override { return Tag(recorder.Record("Alive", {}), "result"); }
  platform::json::Value CPUPercent() override { return Tag(recorder.Record("CPUPercent", {}), "result"); }
  void GetInfo(platform::json::Value& data) override { data = Tag(recorder.Record("GetInfo", {}), "out"); }
  void AtualizarTrace(bool ativo, const std::string& ignorar) override {
    recorder.Record("AtualizarTrace", {ativo, ignorar});
  }

 private:
  static platform::json::Value Tag(platform::json::Value v, const char* role) {
    // Needs an object, which Record returns. Alive yields
    // {"method":"Alive","args":[],"role":"result"}; the recorded call itself is not changed.
    v.as_object()["role"] = role;
    return v;
  }
};

}  // namespace contracts::testing
