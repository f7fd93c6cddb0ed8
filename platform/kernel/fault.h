// SPDX-License-Identifier: MIT
// The fault countdown of the syscall seam (seam.h), for tests. Only a build
// with the tests has it (TOLV_FAULT_SEAM); the product's host library does
// not define these.
#pragma once
#include "platform/kernel/host.h"

// ---- Fault seam ------------------------------------------------------------------------
// The system calls behind files and locks (open, read, write, fsync, rename,
// flock, ftruncate, mmap) pass through one seam. A test arms it to fail the
// Nth call from now with `errnoValue`, once or (persistent) from then on.

HOST_API void FaultArm(uint32_t nthCall, int errnoValue, uint32_t persistent) HOST_SYMBOL(FaultArm);
HOST_API void FaultDisarm(void) HOST_SYMBOL(FaultDisarm);
// How many calls the armed seam has failed so far.
HOST_API uint32_t FaultHits(void) HOST_SYMBOL(FaultHits);
