#pragma once
// The window program's own part of the configuration test (--check): whether a font with
// Chinese glyphs is there, asked of Qt's font database, the one the window draws with.
// Without such a font every Chinese label of the window ("扬声器", "后台IP", the buttons)
// shows as an empty box.
//
// Threads: the process's first thread, before any other Qt object exists (it makes and ends
// its own application object). Lifetime: one call per run of the test.

class CheckFindings;

// Adds a finding ("fonts") when no font draws the window's Chinese labels, naming the Debian
// packages that bring one; otherwise notes the font ("Chinese font <family>"). Runs on Qt's
// offscreen platform: it needs no display.
void CheckChineseFont(CheckFindings& findings);
