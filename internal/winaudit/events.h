// Readers of the Windows event logs: logon events for identity forwarding and
// security events for intrusion detection. Other platforms have only stubs
// that report "solo en Windows" and leave the cursor as it was.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace winaudit {

// An interactive or network logon.
struct Logon {
  uint64_t RecordID = 0;
  base::Time Time;
  std::string User;
  std::string Domain;
};

// A security event that the IDS weighs, such as a failed logon.
struct SecurityEvent {
  int EventID = 0;
  uint64_t RecordID = 0;  // record number in the Security log
  base::Time TimeCreated;
  std::map<std::string, std::string> Data;  // the event's named data fields
};

// Records read after a cursor (an event record number), the cursor to read
// from next time, and the failure, if any; on failure the cursor is the one
// given.
template <class Record>
struct Batch {
  std::vector<Record> Records;
  uint64_t Cursor = 0;
  base::Status Err;
};

// The logon events after the cursor.
Batch<Logon> Read(uint64_t cursor);

// The security events for the IDS after the cursor.
Batch<SecurityEvent> ReadIDS(uint64_t cursor);

// The record number of the newest security event, where the IDS starts reading.
base::Result<uint64_t> LatestIDS();

}  // namespace winaudit
