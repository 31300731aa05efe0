#pragma once
// The configuration test's pull (--check --pull): one pull from the backend named in the
// settings, with the terminal's own client, envelope and parsers, into a configuration of
// its own; then every code of the pulled timetable is resolved to a clip. A failed pull says
// why: the client's error, the backend's refusal, or a reply that does not decipher with the
// folder's key.
//
// Threads: the caller's; the client runs each attempt on that thread. The pull tries as the
// terminal's does (PullPolicy): a backend that refuses takes about 6 s to give up on, one
// that takes the request and never answers about 2 min. However often it tried, a failed
// pull is one finding: the attempts, how long they took, and what they met.

class CheckRun;

void CheckPull(CheckRun& run);
