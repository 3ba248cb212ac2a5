// A sleep of the application thread that ends early when the client asks
// for something: the timer thread signals every change it records in
// zelka_status (suspend, resume, quit, abort, network suspension, a
// preference reread, a lost client), so the application acts on a request
// within the time the action itself takes, not at its next tick.
// Thread safety: zelka_request_recorded is called by the timer thread,
// zelka_wait_for_request by the application thread; both may run at once.
#pragma once

// Marks a request as recorded and wakes a waiting zelka_wait_for_request.
void zelka_request_recorded();

// Sleeps until `seconds` have passed or a request is recorded, whichever
// comes first; true when a request cut the sleep short. A request recorded
// while nobody waited ends the next wait at once, so one that arrives while
// the application is busy is not slept through. Signals do not shorten it.
bool zelka_wait_for_request(double seconds);

// The requests of zelka_status as one number: it changes whenever one of
// them does (used by the timer thread to see whether a tick recorded one).
int zelka_request_signature();
