/*
 * Answers every attempt to start a monitor with one shared error, leaving the scanner and the
 * channel untouched.
 */
#include "internal/onaccess/monitor.h"

namespace onaccess {

const base::Error& ErrOnAccessUnsupported() {
  static const base::Error error("análisis al acceso no disponible en esta plataforma");
  return error;
}

base::Result<std::unique_ptr<Monitor>> StartMonitor(const Config&, Scanner&, const base::Channel<GuardMessage>&) {
  return base::Fail(ErrOnAccessUnsupported());
}

}  // namespace onaccess
