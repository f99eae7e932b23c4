// The simulated subject of a --simulate run: a script of what the subject does, and the driver
// that turns it into presses and releases on the simulated input devices at exact virtual times.
//
// The script has one rule per line; '#' starts a comment:
//
//     # item   response   RT in ms after the clock-on frame
//     *        correct    600
//     3        wrong      450.5
//     7        none
//     12       +A         812
//     5        keys       +H@400 +I@520 +Enter@700
//     8        voice      640
//     9        voice      answers/word9.wav
//
// The item is a number or '*' (every item without a line of its own). The response is
// "correct" (a button mapped to the item's correct response), "wrong" (a button mapped to
// another response), "none", a button identity ("+A", "+Left Shift", "-Button 0"), or "keys"
// with a list of identity@ms events. A pressed button (correct, wrong, "+name") is let go
// kSubjectHoldMs later; a "-name" identity is a release alone; a keys list gives exactly its
// events. "voice" speaks into the simulated capture device instead of pressing a button: a tone
// from RT ms after the clock-on (whole samples, rounded up, so a voice key's RT is RT to the
// ms), or a recorded WAV file from the clock-on (a path relative to the script's folder; its
// first channel, at 22050 Hz). The voice key counts capture sample 0 as the clock-on moment, so
// the time is counted from there. Without a rule an item is answered correctly after 600 ms. The request button is
// pressed (and let go) request-delay ms after an item begins to wait for its request.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace runner {

inline constexpr double kSubjectDefaultRtMs = 600.0;
inline constexpr double kSubjectRequestDelayMs = 300.0;
inline constexpr double kSubjectHoldMs = 100.0;
// The longest RT or key time a script may give: the longest time-out an item can have.
inline constexpr double kSubjectMaxMs = 2147483647.0;

enum class SubjectAction { Correct, Wrong, None, Button, Keys, Voice };

// One event of a keys list, or of a response as the driver carries it out.
struct SubjectKey {
    std::string identity;  // with its sign: "+H" press, "-H" release
    double at_ms = 0.0;    // after the clock-on time
};

struct SubjectRule {
    int line = 0;             // in the script; 0 for the built-in default
    bool every_item = false;  // '*'
    long item = 0;
    SubjectAction action = SubjectAction::Correct;
    std::string identity;     // Button
    double rt_ms = kSubjectDefaultRtMs;  // Correct, Wrong, Button
    std::vector<SubjectKey> keys;        // Keys
    // Voice: a tone at rt_ms, or the samples of voice_file (22050 Hz mono, once loaded).
    std::string voice_file;
    std::shared_ptr<const std::vector<int16_t>> voice_samples;
};
// The tone of a voice rule: its first sample at full amplitude, far above the voice key's
// default threshold.
inline constexpr int kSubjectVoiceAmplitude = 20000;
inline constexpr double kSubjectVoiceHz = 220.0;

struct SubjectScript {
    std::vector<SubjectRule> rules;
};

// Parses a script. False with "line N: reason" in *error for the first line that is unknown or
// malformed (a duplicate rule for an item included).
bool parse_subject_script(const std::string& text, SubjectScript* out, std::string* error);
// Reads and parses the file and loads the WAV files of its voice rules; errors read
// "FILE line N: reason" or "FILE: cannot be read".
bool load_subject_script(const std::string& path, SubjectScript* out, std::string* error);

// Loads the WAV files of the script's voice rules (paths relative to folder unless absolute);
// "line N: reason" otherwise.
bool load_subject_voices(SubjectScript* script, const std::string& folder, std::string* error);
// A WAV file's first channel as 16-bit samples at 22050 Hz (the nearest sample); false with
// the reason.
bool voice_samples_from_wav(const std::vector<uint8_t>& bytes, const std::string& name, std::vector<int16_t>* out,
                            std::string* why);

// The rule of an item: its own line, else the '*' line, else correct after 600 ms.
SubjectRule subject_rule_for(const SubjectScript& script, long item);

// The buttons the job maps to its responses, as identities ("+Right Shift"); empty when none.
struct SubjectButtons {
    std::string positive;
    std::string negative;
};

// The events that carry out a rule for an item with the given correct-response indicator
// (0 none, 1 '+', 2 '-', 3 '^', 4 '='), in time order. *missing is set when the rule needs a
// mapped button that the job does not have.
std::vector<SubjectKey> subject_events(const SubjectRule& rule, int indicator, const SubjectButtons& buttons,
                                       bool* missing = nullptr);

// --- The driver (simulated platform only) ---

// Checks that every button the script names exists on the simulated input devices, the board
// lines (Bit0..Bit15) or the game port switches (Switch1..Switch4); "line N: ..." otherwise.
bool check_subject_buttons(const SubjectScript& script, std::string* error);

// Starts the simulated subject as a participant of the running simulation, after
// check_subject_buttons. It watches the job: a request 'request_delay_ms' after an item begins
// to wait for one, and each response window answered by the item's rule from the window's
// clock-on time. False with *error when the script names unknown buttons or the thread cannot
// be started. Installs itself as the responses' window observer. A window of a NOTIMELIMIT job
// that the item's rule leaves without any press can never end: the subject posts a fatal
// error that names the item, and the run stops.
bool subject_start(const SubjectScript& script, double request_delay_ms, std::string* error);
// The next subject_start's subject draws the rule of every item without a line of its own from
// the model (subject_model.h), with a generator seeded by seed.
struct SubjectModel;
void subject_use_model(const SubjectModel& model, uint64_t seed);

// Stops it (before the simulation ends). Safe when it is not running.
void subject_stop();

}  // namespace runner
