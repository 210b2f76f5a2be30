// The on-access monitor that would feed file accesses to a Scanner. It does
// not exist on this platform: starting it fails with ErrOnAccessUnsupported.
#pragma once

#include <memory>

#include "internal/base/channel.h"
#include "internal/base/error.h"
#include "internal/onaccess/protocol.h"
#include "internal/onaccess/scanner.h"

namespace onaccess {

// "análisis al acceso no disponible en esta plataforma".
const base::Error& ErrOnAccessUnsupported();

class Monitor {
 public:
  virtual ~Monitor() = default;
  virtual void Close() {}
};

// Watches the accesses under config, checks them with scanner and posts each
// Finding to messages. Here: always ErrOnAccessUnsupported.
base::Result<std::unique_ptr<Monitor>> StartMonitor(const Config& config, Scanner& scanner,
                                                    const base::Channel<GuardMessage>& messages);

}  // namespace onaccess
