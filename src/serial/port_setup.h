// The port set-up: open DevicePath, apply the line settings, apply the
// handshake, and record each outcome in the flags and the log. TestPort and
// Init run it in their two variants.
#pragma once

#include <cstdint>
#include <string>

#include "common/hresult.h"
#include "common/log_sink.h"
#include "serial/serial.h"

namespace tarvel {

struct PortSettings {
  std::int32_t Baudrate = 0;
  std::int32_t DataBits = 0;
  std::int32_t Parity = 0;
  std::int32_t StopBits = 0;
  std::int32_t Handshaking = 0;
};

enum class PortSetupVariant { TestPort, Init };

// Runs the set-up on `port`. `Port` names the device in log lines, `DevicePath`
// is what is opened. Raises IsPortOpen / IsPortInit as the steps succeed.
// The TestPort variant does not close the port first: TestPortSetup does.
HRESULT PortSetup(PortSetupVariant variant, CSerial& port, const std::u16string& Port,
                  const std::u16string& DevicePath, const PortSettings& settings, LogSink& log,
                  std::int32_t& IsPortOpen, std::int32_t& IsPortInit);

// TestPort's whole sequence: close the port if open, lower both flags, then
// PortSetup in the TestPort variant.
HRESULT TestPortSetup(CSerial& port, const std::u16string& Port, const std::u16string& DevicePath,
                      const PortSettings& settings, LogSink& log, std::int32_t& IsPortOpen,
                      std::int32_t& IsPortInit);

}  // namespace tarvel
