// Room in the address space for a library that ends the program when an allocation fails
// (libjxl stops on a trap). Under a limit on the process's address space or data (ulimit -v,
// ulimit -d) such work begins only when what it may take fits beside what the process holds
// and what the other works of this kind in progress have claimed; otherwise the reader or
// writer fails as one that ran out of memory does, and the batch tries the file again with
// fewer at a time. Without a limit every claim is granted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The bytes the process may still map under the tighter of the two limits, less what the
// claims alive hold; nothing when neither limit is set.
std::optional<uint64_t> AddressSpaceLeft();

// Under a limit, the C library's memory is kept in one arena: each further one would take
// 64 MiB of address space for the first allocation of a thread. Without a limit it does
// nothing. Called before the threads that would make their own arenas are started.
void ShareOneMallocArenaUnderLimits();

class AddressSpaceClaim {
 public:
  explicit AddressSpaceClaim(uint64_t bytes);
  ~AddressSpaceClaim();
  AddressSpaceClaim(const AddressSpaceClaim&) = delete;
  AddressSpaceClaim& operator=(const AddressSpaceClaim&) = delete;

  bool Granted() const { return granted_; }
  // Why it was not granted, with the sizes; empty when it was.
  const std::string& Refusal() const { return refusal_; }

 private:
  uint64_t bytes_ = 0;  // counted against the others' claims while this one lives
  bool granted_ = true;
  std::string refusal_;
};
