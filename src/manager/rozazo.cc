#include "manager/rozazo.h"

#include <unistd.h>

#include "common/text.h"
#include "manager/log_file.h"

namespace tarvel {

CROZAzo::CROZAzo(ManagerEnvironment env)
    : env_(std::move(env)), clock_(env_.clock != nullptr ? env_.clock : &SystemClock()) {}

void CROZAzo::SetCancellation(Cancellation cancel) {
  cancel_ = cancel;
  SerialPort.SetCancellation(cancel);
}

CROZAzo::~CROZAzo() {
  if (SerialPort.IsOpen()) SerialPort.Close();
  // "shuting" is the contract's spelling: log readers match it as it is.
  WriteLog(
      "Info: SMS Server shuting down -----------------------------------------------------------");
  if (LogFileHandle >= 0) {
    ::close(LogFileHandle);
    LogFileHandle = -1;
  }
  if (IniFileHandle >= 0) {
    ::close(IniFileHandle);
    IniFileHandle = -1;
  }
}

void CROZAzo::WriteLog(std::string_view message) {
  if (LogFileHandle < 0) return;
  WriteLogLine(LogFileHandle, PathToBytes(LogFilePath), clock_->Now(), message);
  // A trim whose re-creation of the file failed turns logging off.
  if (LogFileHandle < 0) IsLOGFileOpen = 0;
}

}  // namespace tarvel
