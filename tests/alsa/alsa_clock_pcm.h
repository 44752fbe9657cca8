// A test playback device whose hardware pointer moves only when a test plays
// it on, so an underrun happens exactly where the test puts it. alsa-lib
// loads it by path as the plugin of "type ovix_clock"; the tests link the
// same library, so both see the same devices.
#pragma once

extern "C" {

// Every running clock device plays frames more (less than its buffer at a
// time, as a device's pointer never skips a whole buffer unseen).
void ovix_clock_play(unsigned long frames);
// Every open clock device reports an xrun at its next pointer query.
void ovix_clock_report_xrun();

}  // extern "C"
