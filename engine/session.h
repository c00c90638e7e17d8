// TDataSession: the engine-level context in which one caller at a time opens
// databases and tables.
#pragma once

namespace quiram {

class TDataEngine;

class TDataSession {
 public:
  explicit TDataSession(TDataEngine& engine) : engine_(engine) {}
  ~TDataSession() = default;
  TDataSession(const TDataSession&) = delete;
  TDataSession& operator=(const TDataSession&) = delete;

  TDataEngine& Engine() const { return engine_; }

 private:
  TDataEngine& engine_;
};

}  // namespace quiram
