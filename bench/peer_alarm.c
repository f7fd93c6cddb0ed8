/* SPDX-License-Identifier: MIT */
/* The peer of `tolv alarm 999` in bench_startup: the least a program does
   to raise an alarm, one call of the public API. */
#include <tolv/alarm.h>

int main(void) { return tolv_alarm(999) ? 0 : 1; }
