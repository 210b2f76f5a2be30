// The masked form of quarantined files: every byte combined by exclusive-or
// with one fixed mask byte, so that a stored sample no longer looks like the
// file. The same routine masks on the way in and unmasks on the way out.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "internal/base/error.h"

namespace detect {

// Never change it: every stored sample was masked with it.
inline constexpr unsigned char kQuarantineMask = 0xA5;

// Fills up to size bytes of buffer; 0 at the end of the input.
using byteReader = std::function<base::Result<size_t>(char* buffer, size_t size)>;
// Takes all the bytes given.
using byteWriter = std::function<base::Status(std::string_view bytes)>;

// Reads from in through one 64 KiB buffer, masks the bytes read and writes
// them to out, until the end of the input. The first read or write error is
// returned as it came.
base::Status masked(const byteWriter& out, const byteReader& in);

// Reader and writer over a descriptor; errors name path. EINTR is retried.
byteReader fdReader(int fd, std::string path);
byteWriter fdWriter(int fd, std::string path);

}  // namespace detect
