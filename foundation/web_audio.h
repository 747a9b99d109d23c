// Web audio across the sandbox wall: outside, pacat plays what it reads
// from a FIFO into the desktop's sound server; inside, a private PulseAudio
// daemon with a pipe sink writes into that FIFO. Fixed format: s16le,
// 48000 Hz, 2 channels.
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

#define WEB_AUDIO_RUNTIME_DIR "/run/ivrel-vesk"
#define WEB_AUDIO_SANDBOX_PULSE_DIR "/app/pulse"
// The browser's PATH inside the sandbox; the daemon is looked up with the
// same rule on both sides so that the host never sets up audio the sandbox
// cannot play.
#define WEB_AUDIO_DAEMON_SEARCH_PATH "/usr/bin:/bin"

char* web_audio_find_private_pulse_dir(void);
// The pulseaudio daemon: WEB_AUDIO_DAEMON_SEARCH_PATH, then private_dir.
char* web_audio_find_daemon(const char* private_dir);

// Host side: the pacat subprocess (FIFO path as object data "audio-fifo")
// and the FIFO path in *fifo_path (owned by the caller), or NULL.
GSubprocess* web_audio_output_new(char** fifo_path, GError** error);
void web_audio_stop_process(gpointer process);
// Stops pacat without waiting for it: force-exits it, removes its FIFO and
// drops the reference; GLib reaps the process. For the browser's
// "audio-output", whose last release can come from GLib's worker thread,
// where waiting for a child would block every child watch of the program.
void web_audio_release_output(gpointer process);
void web_audio_remove_fifo(gpointer fifo_path);

// Sandbox side: starts the private daemon when the FIFO is bound in. NULL
// without an error when there is simply no audio.
GSubprocess* web_audio_start_private_server(GError** error);
// The same with explicit places: the runtime directory holding
// playback.pcm, the daemon and the private directory (or NULL).
GSubprocess* web_audio_start_daemon(const char* runtime_dir, const char* daemon, const char* private_dir,
                                    GError** error);

G_END_DECLS
