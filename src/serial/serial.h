// CSerial: the server's only access to the modem line, on termios.
//
// One object owns at most one open serial device. Every operation that acts on
// the port returns a Win32-style result code (0 on success) and keeps it in
// LastError; getters return the value asked for or a failure value. The class
// never throws and never logs.
//
// Ownership: the object owns PortHandle (a file descriptor, -1 while closed) and,
// for a port opened for overlapped I/O, OverlappedEvent (an eventfd). Both are
// closed by Close() and by the destructor. Not thread-safe: the owner serialises
// its calls (the server calls it from one thread only).
//
// The virtual operations are the seam the modem layer's tests use: a derived
// class that overrides Read and WriteString scripts a modem without a device.
//
// Nothing here blocks without a bound: the device is always non-blocking, a
// synchronous write that the line cannot take in time (a modem that stopped
// reading, an XOFF that never ends) gives up with 1460, and every wait also
// ends with 995 once the owner's Cancellation is requested.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/cancellation.h"
#include "common/hresult.h"

struct termios;

namespace tarvel {

// Event bits, as WaitForEvent reports them and SetEventMask selects them.
inline constexpr std::uint32_t EV_RXCHAR = 0x0001;
inline constexpr std::uint32_t EV_RXFLAG = 0x0002;
inline constexpr std::uint32_t EV_BREAK = 0x0040;
inline constexpr std::uint32_t EV_ERR = 0x0080;

// A time-out of "wait for ever".
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
// What a synchronous write may wait beyond the time its bytes need on the line
// (twice the line time at the port's rate).
inline constexpr std::uint32_t kWriteGraceMs = 2000;

enum HandshakeMode : std::int32_t { HandshakeNone = 0, HandshakeRtsCts = 1, HandshakeXonXoff = 2 };
enum ReadTimeoutMode : std::int32_t { ReadReturnImmediately = 0, ReadWaitForAll = 1 };

// What a caller passes for asynchronous I/O on a port opened for overlapped I/O.
// The operation moves what it can at once; then Transferred holds the count and,
// when EventFd is a valid eventfd, it is signalled. (Linux has no kernel-side
// overlapped serial I/O; nothing is left pending after the call returns.)
struct SerialOverlapped {
  int EventFd = -1;
  std::uint32_t Transferred = 0;
};

// Builds the line record SetLineSettings applies: the given record with the baud
// rate, character size, parity and stop bits replaced. Pure, so that data bits
// and parity can be tested on devices (ptys) that ignore them. Returns 0 or 87
// (a value the line cannot take). *custom_baud is set when the rate is not one
// of the standard termios rates and must be applied with BOTHER.
Win32Code BuildLineSettings(const termios& in, std::uint32_t baud, std::uint8_t data_bits,
                            std::uint8_t parity, std::uint8_t stop_bits, termios* out,
                            bool* custom_baud);

// Parity as the settings number it encodes (0 none .. 4 space).
std::int32_t ParityFromTermios(const termios& t);

class CSerial {
 public:
  CSerial() = default;
  CSerial(const CSerial&) = delete;
  CSerial& operator=(const CSerial&) = delete;
  virtual ~CSerial();

  // device: a path, or a bare name meaning /dev/<name>. Opens exclusively
  // (TIOCEXCL and flock), in raw mode with immediate-return reads. Anything
  // but a terminal (a file, a FIFO, /dev/null) is closed again: 87.
  virtual Win32Code Open(const std::u16string& device, std::uint32_t in_queue,
                         std::uint32_t out_queue, bool overlapped);
  virtual Win32Code Close();
  virtual Win32Code SetLineSettings(std::uint32_t baud, std::uint8_t data_bits, std::uint8_t parity,
                                    std::uint8_t stop_bits);
  virtual Win32Code SetEventCharacter(std::uint8_t ch, bool add_to_mask);
  virtual Win32Code SetEventMask(std::uint32_t mask);
  virtual Win32Code WaitForEvent(SerialOverlapped* overlapped, std::uint32_t timeout_ms);
  virtual Win32Code SetHandshake(std::int32_t mode);
  virtual Win32Code SetReadTimeoutMode(std::int32_t mode);
  virtual std::int32_t GetBaudrate();
  virtual std::int32_t GetDataBits();
  virtual std::int32_t GetParity();
  virtual std::int32_t GetStopBits();
  virtual std::int32_t GetHandshake();
  virtual std::uint32_t GetEventMask();
  virtual std::uint8_t GetEventCharacter();
  virtual Win32Code WriteString(const char* text, std::uint32_t* written,
                                SerialOverlapped* overlapped, std::uint32_t timeout_ms);
  virtual Win32Code Write(const void* data, std::uint32_t length, std::uint32_t* written,
                          SerialOverlapped* overlapped, std::uint32_t timeout_ms);
  virtual Win32Code Read(void* buffer, std::uint32_t capacity, std::uint32_t* read_count,
                         SerialOverlapped* overlapped, std::uint32_t timeout_ms);

  // 0 opened and closed again, 1 not found, 2 in use or access denied, -1 other.
  static int ProbePort(const std::u16string& device);
  bool CancelPendingIo();
  Win32Code PurgeBuffers();
  Win32Code SendBreak();
  std::uint32_t TakeEventType();
  std::uint32_t GetLineErrors();
  bool IsCtsOn();
  bool IsDsrOn();
  bool IsRingOn();
  bool IsCarrierOn();

  bool IsOpen() const { return PortHandle >= 0; }
  // The bytes of every Read that brought any are also handed to the tap, in
  // the order they were read, whoever reads: the server finds status reports
  // in them even when another client's exchange took them off the line.
  // Empty: none. It must not call back into the port.
  void set_read_tap(std::function<void(std::string_view)> tap) { read_tap_ = std::move(tap); }
  // True when the open device has hung up (the modem was unplugged, the pty's
  // other side closed): it will never work again and must be reopened.
  bool IsHungUp() const;
  // Every wait of the port also ends, with 995, once `cancel` is requested.
  void SetCancellation(Cancellation cancel) { cancel_ = cancel; }
  // errno of the last failed system call, for log lines that have room for it.
  int LastErrno() const { return last_errno_; }

  Win32Code LastError = 0;
  int PortHandle = -1;
  std::uint32_t EventType = 0;
  std::uint32_t EventMask = 0;
  int OverlappedEvent = -1;

 protected:
  Win32Code Fail(int err);
  Win32Code GetRecord(termios* t);
  Win32Code SetRecord(const termios& t);
  bool ModemLine(int bit);

 private:
  Win32Code TransferReady(bool want_read, std::int64_t deadline_ms, bool* timed_out);
  Cancellation cancel_;
  std::int32_t read_mode_ = ReadReturnImmediately;
  std::uint8_t event_char_ = 0;
  int last_errno_ = 0;
  std::uint32_t icount_errors_[4] = {0, 0, 0, 0};
  std::function<void(std::string_view)> read_tap_;
};

// Path that a device name opens: "ttyUSB0" -> "/dev/ttyUSB0", paths unchanged.
std::string DeviceNodePath(const std::u16string& device);

}  // namespace tarvel
