// Entry points of the service core: attach/detach, the shell's start call,
// the dispatcher, and the alarm hook with its handoff.
#pragma once
#include "service/state.h"

TOLV_API uint32_t LibraryInitTerm(uint32_t module, uint32_t flag);
TOLV_API uint32_t SYSDLLSOrd1(void);
TOLV_API uint32_t AlarmHook(uint32_t anchor, uint32_t alarmCode);

void DispatcherThread(void);
uint32_t HandOffRequest(uint32_t alarmCode);

// In the process that runs the service threads: waits, with a bound, for
// the threads started there to end. Elsewhere returns at once.
void ServiceAwaitThreadsEnd(void);

// Publishes RequestHandled as the answer to the request being served and
// posts AnswerEvent. Every answer post of the dispatcher's thread goes here.
void PostAnswer(void);
// Takes the pending request: its number (for PostAnswer) and its code, read
// as one pair. Truth value: 0 when there is no request that was not taken
// before, or its handoff has not finished writing it.
uint32_t TakeRequest(uint32_t *alarmCode);
