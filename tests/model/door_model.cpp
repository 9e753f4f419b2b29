// The door against a reference model of its holds, over seeded random
// sequences of events: free and barred callers at random gaps, openings that
// overlap, manual open and close, weekly and one-day plans, replies without
// rows, the internet lost and back, and a stop at the end.
//
// Each seed runs in a child process of its own on the fake GPIO chip, with
// the real door unit, schedule reply handler and fail-open action; the server
// side (door reports, door-closed pushes) is recorded. The model below is the
// manual's rules for the door (docs/manual.md), written out again: the door is open while a
// caller's opening, a manual open, a plan or fail-open holds it; every change
// of the relays is reported once, in order; a caller's opening that closes
// the door is pushed naming the caller (under fail-open, at the real close);
// at the stop only the last state is reported, if the server lacks it. Relays,
// door lamp (outside a barred caller's blinks, and after them), reports and
// pushes are compared with the model.
//
//   door_model [--seeds N] [--first S] [--jobs J] [--seed S] [--verbose]
//
// A failing seed prints its events, what the model expected and what was
// seen; `--seed S` runs that one again.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libxml/parser.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "function/config.h"
#include "serverDB/schedule.h"
#include "serverDB/seam.h"
#include "vexlon/controller.h"
#include "vexlon/door.h"
#include "vexlon/effects.h"
#include "vexlon/gpio.h"
#include "vexlon/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kOpeningMs = 250;   // a caller's opening
constexpr long kBlinkHalfMs = 30;  // a barred caller's pattern: 14 halves
constexpr long kBlinkMs = 14 * kBlinkHalfMs;
constexpr long kGuardMs = 30;      // no event this close to a caller's end
constexpr long kSampleGapMs = 25;  // the door is sampled where nothing happened for this long
constexpr long kTimeSlackMs = 80;  // a relay change this close to the model's time is on time
// A blink pattern's sleeps may run long on a loaded machine: the lamp is the
// door's again this long after the pattern's nominal end.
constexpr long kBlinkSlackMs = 150;

enum Kind { Caller, Barred, WeekOpen, DayOpen, PlanOff, ManualOpen, ManualClose, NoRows, NetDown, NetUp, Stop };
const char* const kKindNames[] = {"caller", "barred", "weekly plan", "one-day plan", "plan off", "manual open",
                                  "manual close", "reply without rows", "internet lost", "internet back", "stop"};

struct Event {
    Kind kind;
    long planMs;       // from the start, as drawn
    long atMs = -1;    // as made
    std::string number;
};

// The events of one seed: 8 to 22 of them, the last a stop.
std::vector<Event> drawEvents(uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(rng); };
    const int count = static_cast<int>(pick(8, 22));
    // Weights: callers most, then the schedule's replies, then the internet.
    const std::vector<std::pair<Kind, int>> weights = {{Caller, 8}, {Barred, 3},      {WeekOpen, 3}, {DayOpen, 2},
                                                       {PlanOff, 3}, {ManualOpen, 2}, {ManualClose, 2},
                                                       {NoRows, 2},  {NetDown, 2},    {NetUp, 2}};
    int total = 0;
    for (const auto& w : weights) total += w.second;
    std::vector<Event> events;
    long t = 20;
    for (int i = 0; i < count; ++i) {
        t += pick(0, 6) == 0 ? 0 : pick(5, 350);
        Kind kind = Stop;
        if (i + 1 < count) {
            long r = pick(0, total - 1);
            for (const auto& w : weights) {
                if (r < w.second) {
                    kind = w.first;
                    break;
                }
                r -= w.second;
            }
        }
        std::string number;
        if (kind == Caller || kind == Barred) number = "0101000" + std::to_string(1000 + pick(0, 8999));
        events.push_back({kind, t, -1, number});
    }
    return events;
}

// --- the model ---------------------------------------------------------------

struct Change {
    long atMs;
    int state;
    std::string pushFor;
};

struct Expected {
    std::vector<Change> changes;     // every change of the relays, the stop's close included
    std::vector<long> sampleMs;      // moments where the door is sampled
    std::vector<int> sampleOpen;     // the model's door there
    std::vector<bool> sampleLamp;    // whether the door lamp is sampled there too
    int finalState = 0;
};

Expected runModel(const std::vector<Event>& events) {
    Expected x;
    struct Hold {
        std::string number;
        long endMs;
    };
    std::vector<Hold> callers;
    bool manual = false, failOpen = false;
    int plan = 0;
    std::string owed;
    int open = 0;
    std::vector<long> instants;  // every event and every caller's end
    std::vector<std::pair<long, long>> blinks;
    std::vector<std::pair<long, int>> timeline;  // (from, state)
    timeline.push_back({0, 0});

    auto settle = [&](long at, const std::string& pushFor) {
        const int now = (!callers.empty() || manual || plan != 0 || failOpen) ? 1 : 0;
        if (now == open) return;
        open = now;
        x.changes.push_back({at, now, now ? "" : pushFor});
        timeline.push_back({at, now});
    };
    // The callers' openings that end before `at`, in their order.
    auto endCallers = [&](long at) {
        for (;;) {
            auto first = std::min_element(callers.begin(), callers.end(),
                                          [](const Hold& a, const Hold& b) { return a.endMs < b.endMs; });
            if (first == callers.end() || first->endMs > at) return;
            const Hold h = *first;
            callers.erase(first);
            instants.push_back(h.endMs);
            if (callers.empty() && !manual && plan == 0 && failOpen) owed = h.number;
            settle(h.endMs, h.number);
        }
    };
    auto schedule = [&](bool m, int p) {
        const bool took = (m && !manual) || (!m && p != 0 && p != plan);
        manual = m;
        plan = p;
        if (took) owed.clear();
    };

    for (const Event& e : events) {
        const long t = e.atMs;
        endCallers(t);
        instants.push_back(t);
        switch (e.kind) {
        case Caller:
            callers.push_back({e.number, t + kOpeningMs});
            owed.clear();
            break;
        case Barred: blinks.push_back({t, t + kBlinkMs}); break;
        case WeekOpen: schedule(manual, manual ? 0 : 3); break;
        case DayOpen: schedule(manual, manual ? 0 : 4); break;
        case PlanOff:
        case NoRows: schedule(manual, 0); break;
        case ManualOpen: schedule(true, 0); break;
        case ManualClose: schedule(false, 0); break;
        case NetDown: failOpen = true; break;
        case NetUp:
            if (failOpen) {
                failOpen = false;
                settle(t, owed);
                owed.clear();
            }
            break;
        case Stop:
            callers.clear();
            owed.clear();
            break;
        }
        settle(t, "");
    }
    x.finalState = open;

    // Samples: just before each event, where nothing happened for a moment.
    std::sort(instants.begin(), instants.end());
    auto stateAt = [&](long at) {
        int s = 0;
        for (const auto& [from, state] : timeline)
            if (from <= at) s = state;
        return s;
    };
    std::vector<long> moments;
    for (const Event& e : events) moments.push_back(e.atMs - 3);
    // Right after each blink pattern, before the stop: the lamp is the door's again.
    for (const auto& b : blinks)
        if (b.second + kBlinkSlackMs < events.back().atMs) moments.push_back(b.second + kBlinkSlackMs);
    for (const long at : moments) {
        bool quiet = true;
        for (const long i : instants)
            if (i <= at + 3 && i > at + 3 - kSampleGapMs) quiet = false;
        if (!quiet) continue;
        bool lamp = true;
        for (const auto& [from, to] : blinks)
            if (at >= from - kSampleGapMs && at < to + kBlinkSlackMs) lamp = false;
        x.sampleMs.push_back(at);
        x.sampleOpen.push_back(stateAt(at));
        x.sampleLamp.push_back(lamp);
    }
    return x;
}

// --- the run -------------------------------------------------------------------

struct Seen {
    std::mutex m;
    std::vector<int> reports;
    std::vector<std::string> pushes;
};

Seen& seen() {
    static Seen* s = new Seen;
    return *s;
}

std::string rowsReply(const std::string& rows) { return "<root><data>" + rows + "</data></root>"; }

void apply(const Event& e) {
    static const char* const kWeekday = "FMON";
    static const char* const kToday = "120270104";
    switch (e.kind) {
    case Caller: doorCallerOpen(e.number.c_str()); break;
    case Barred: doorCallerBarred(e.number.c_str()); break;
    case WeekOpen:
        applyScheduleReply(rowsReply(R"(<row FID="1" FNOW="0" FUPDATE="0" FMON="1" FUSEWEEK="1"/>)").c_str(), kWeekday,
                           kToday);
        break;
    case DayOpen:
        applyScheduleReply(rowsReply(R"(<row FID="1" FNOW="0" FUPDATE="0" FMON="0" FUSEWEEK="0" FDAY="120270104" )"
                                     R"(FDAYSCH="1" FUSEDAY="1"/>)")
                               .c_str(),
                           kWeekday, kToday);
        break;
    case PlanOff:
        applyScheduleReply(rowsReply(R"(<row FID="1" FNOW="0" FUPDATE="0" FMON="0" FUSEWEEK="1" FDAY=""/>)").c_str(),
                           kWeekday, kToday);
        break;
    case ManualOpen: applyScheduleReply(rowsReply(R"(<row FID="1" FNOW="1" FUPDATE="0"/>)").c_str(), kWeekday, kToday); break;
    case ManualClose: applyScheduleReply(rowsReply(R"(<row FID="1" FNOW="2" FUPDATE="0"/>)").c_str(), kWeekday, kToday); break;
    case NoRows: applyScheduleReply(rowsReply("").c_str(), kWeekday, kToday); break;
    case NetDown: applyInternetResult(0); break;
    case NetUp: applyInternetResult(1); break;
    case Stop: doorStop(); break;
    }
}

struct LineSet {
    long atMs;
    unsigned offset;
    int value;
};

std::vector<LineSet> readLineSets(const std::string& path, Clock::time_point t0) {
    std::vector<LineSet> sets;
    std::ifstream in(path);
    std::string line;
    const double base = std::chrono::duration<double>(t0.time_since_epoch()).count();
    while (std::getline(in, line)) {
        std::istringstream words(line);
        double t;
        std::string what;
        unsigned offset;
        int value;
        if (!(words >> t >> what >> offset >> value) || what != "set") continue;
        sets.push_back({static_cast<long>((t - base) * 1000.0), offset, value});
    }
    return sets;
}

// Changes of one line: its sets with repeats of the same value left out.
std::vector<std::pair<long, int>> changesOf(const std::vector<LineSet>& sets, unsigned offset) {
    std::vector<std::pair<long, int>> out;
    int last = 0;
    for (const LineSet& s : sets) {
        if (s.offset != offset || s.value == last) continue;
        last = s.value;
        out.push_back({s.atMs, s.value});
    }
    return out;
}

int valueAt(const std::vector<LineSet>& sets, unsigned offset, long atMs) {
    int v = 0;
    for (const LineSet& s : sets)
        if (s.offset == offset && s.atMs <= atMs) v = s.value;
    return v;
}

std::string listText(const std::vector<int>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + std::to_string(v[i]);
    return s + "]";
}

std::string listText(const std::vector<std::string>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
    return s + "]";
}

// Runs one seed in this (child) process; the verdict and, on a failure, the
// whole story go to `log`. 0 when everything matched the model.
int runSeed(uint64_t seed, const std::string& dir, std::ostream& log) {
    setenv("FAKEGPIOD_DIR", dir.c_str(), 1);
    setenv("FAKEGPIOD_CHIP", "gpiochip4", 1);
    if (chdir(dir.c_str()) != 0) return 2;
    xmlInitParser();
    setDefaultConfig(config);
    std::snprintf(config.gpioChip, sizeof config.gpioChip, "%s", "gpiochip4");
    config.sendCloseDoor = 1;
    if (initGPIO() != 0) {
        log << "seed " << seed << ": the fake chip's lines were not claimed\n";
        return 2;
    }
    ServerEffects fx = defaultServerEffects();
    fx.broadcast = [](const char*) {};
    fx.request = [](const char*, int) { return 0; };
    fx.updateRunTime = [] {};
    fx.runLampGap = [] {};
    fx.sendDoorStatus = [](int state) {
        std::lock_guard<std::mutex> lock(seen().m);
        seen().reports.push_back(state);
        return 0;
    };
    fx.doorClosedPush = [](const char* number) {
        std::lock_guard<std::mutex> lock(seen().m);
        seen().pushes.push_back(number);
    };
    ScopedServerEffects scope(std::move(fx));
    doorUseTimes(kOpeningMs, kBlinkHalfMs);
    doorStart();

    std::vector<Event> events = drawEvents(seed);
    const Clock::time_point t0 = Clock::now();
    auto sinceMs = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(); };
    std::vector<long> ends;  // the callers' ends as made
    long lastBlinkEnd = 0;
    for (Event& e : events) {
        long wait = e.planMs - sinceMs();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        // A late event keeps clear of a caller's end, so that the order of
        // the two is never a matter of a few milliseconds.
        for (bool moved = true; moved;) {
            moved = false;
            const long now = sinceMs();
            for (long end : ends)
                if (now > end - kGuardMs && now < end + kGuardMs) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(end + kGuardMs - now));
                    moved = true;
                }
        }
        e.atMs = sinceMs();
        apply(e);
        if (e.kind == Caller) ends.push_back(e.atMs + kOpeningMs);
        if (e.kind == Barred) lastBlinkEnd = std::max(lastBlinkEnd, e.atMs + kBlinkMs);
    }
    // The blinks still under way end; nothing else may move.
    const long rest = lastBlinkEnd + kBlinkSlackMs + 100 - sinceMs();
    if (rest > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rest));

    const Expected x = runModel(events);
    const std::vector<LineSet> sets = readLineSets(dir + "/events", t0);
    std::vector<int> reports;
    std::vector<std::string> pushes;
    {
        std::lock_guard<std::mutex> lock(seen().m);
        reports = seen().reports;
        pushes = seen().pushes;
    }

    std::vector<std::string> faults;
    // Relays: the same changes, each near the model's time.
    const auto relay = changesOf(sets, 14);
    if (relay.size() != x.changes.size()) {
        faults.push_back("relay 1 changed " + std::to_string(relay.size()) + " times, the model " +
                         std::to_string(x.changes.size()));
    } else {
        for (size_t i = 0; i < relay.size(); ++i) {
            if (relay[i].second != x.changes[i].state || std::labs(relay[i].first - x.changes[i].atMs) > kTimeSlackMs)
                faults.push_back("relay change " + std::to_string(i) + ": " + std::to_string(relay[i].second) + " at " +
                                 std::to_string(relay[i].first) + " ms, the model " +
                                 std::to_string(x.changes[i].state) + " at " + std::to_string(x.changes[i].atMs) +
                                 " ms");
        }
    }
    const auto relay2 = changesOf(sets, 15);
    bool together = relay2.size() == relay.size();
    for (size_t i = 0; together && i < relay.size(); ++i)
        together = relay2[i].second == relay[i].second && std::labs(relay2[i].first - relay[i].first) <= kTimeSlackMs;
    if (!together) faults.push_back("relay 2 did not move with relay 1");
    // The door sampled where nothing happened for a moment: relays, and the
    // lamp outside the blinks.
    for (size_t i = 0; i < x.sampleMs.size(); ++i) {
        const long at = x.sampleMs[i];
        if (valueAt(sets, 14, at) != x.sampleOpen[i])
            faults.push_back("at " + std::to_string(at) + " ms relay 1 was " + std::to_string(valueAt(sets, 14, at)) +
                             ", the model " + std::to_string(x.sampleOpen[i]));
        if (x.sampleLamp[i] && valueAt(sets, 2, at) != x.sampleOpen[i])
            faults.push_back("at " + std::to_string(at) + " ms the door lamp was " +
                             std::to_string(valueAt(sets, 2, at)) + ", the door " + std::to_string(x.sampleOpen[i]));
    }
    const long endMs = sinceMs();
    if (valueAt(sets, 14, endMs) != x.finalState) faults.push_back("the relays did not end as the model");
    // After the stop the lamp is the shutdown's (which puts it out); a blink
    // that ran past the stop leaves it to it.
    if (lastBlinkEnd + kBlinkSlackMs < events.back().atMs && valueAt(sets, 2, endMs) != x.finalState)
        faults.push_back("the door lamp did not end as the door");

    // Reports: the model's changes in order; at the stop, those not yet
    // sent give way to the last state, sent once if the server lacks it.
    std::vector<int> want;
    for (const Change& c : x.changes) want.push_back(c.state);
    bool reportsOk = reports.size() <= want.size();
    for (size_t i = 0; reportsOk && i + 1 < reports.size(); ++i) reportsOk = reports[i] == want[i];
    if (reportsOk && !reports.empty()) {
        const size_t k = reports.size() - 1;
        reportsOk = reports[k] == want[k] || reports[k] == x.finalState;
    }
    if (reportsOk && !want.empty()) reportsOk = !reports.empty() && reports.back() == x.finalState;
    for (size_t i = 0; reportsOk && i + 1 < reports.size(); ++i) reportsOk = reports[i] != reports[i + 1];
    if (!reportsOk) faults.push_back("door reports " + listText(reports) + ", the model " + listText(want));
    // Pushes: the closes that a caller's opening made, in order (at the stop
    // the ones still queued are not sent).
    std::vector<std::string> wantPushes;
    std::vector<long> pushAt;
    for (const Change& c : x.changes)
        if (!c.pushFor.empty()) {
            wantPushes.push_back(c.pushFor);
            pushAt.push_back(c.atMs);
        }
    bool pushesOk = pushes.size() <= wantPushes.size() && std::equal(pushes.begin(), pushes.end(), wantPushes.begin());
    // Only a push whose close came right before the stop may be missing.
    for (size_t i = pushes.size(); pushesOk && i < wantPushes.size(); ++i)
        pushesOk = pushAt[i] >= events.back().atMs - 50;
    if (!pushesOk) faults.push_back("door-closed pushes " + listText(pushes) + ", the model " + listText(wantPushes));

    if (faults.empty()) return 0;
    log << "seed " << seed << " FAILED (replay: door_model --seed " << seed << ")\n  events:\n";
    for (const Event& e : events)
        log << "    " << e.atMs << " ms (drawn " << e.planMs << ") " << kKindNames[e.kind]
            << (e.number.empty() ? "" : " " + e.number) << "\n";
    log << "  the model's changes:";
    for (const Change& c : x.changes)
        log << " " << c.state << "@" << c.atMs << (c.pushFor.empty() ? "" : "(push " + c.pushFor + ")");
    log << "\n  relay 1:";
    for (const auto& [at, v] : relay) log << " " << v << "@" << at;
    log << "\n  door lamp:";
    for (const auto& [at, v] : changesOf(sets, 2)) log << " " << v << "@" << at;
    log << "\n  reports " << listText(reports) << ", pushes " << listText(pushes) << "\n";
    for (const std::string& f : faults) log << "  - " << f << "\n";
    return 1;
}

void removeTree(const std::string& dir) {
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Child {
    pid_t pid;
    uint64_t seed;
    std::string dir;
};

}  // namespace

int main(int argc, char** argv) {
    uint64_t first = 1;
    long seeds = 6;
    long jobs = std::min<long>(8, std::max<long>(1, static_cast<long>(std::thread::hardware_concurrency())));
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--seeds" && more) seeds = std::atol(argv[++i]);
        else if (a == "--first" && more) first = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--jobs" && more) jobs = std::max(1L, std::atol(argv[++i]));
        else if (a == "--seed" && more) {
            first = std::strtoull(argv[++i], nullptr, 10);
            seeds = 1;
            verbose = true;
        } else if (a == "--verbose") verbose = true;
        else {
            std::fprintf(stderr, "usage: door_model [--seeds N] [--first S] [--jobs J] [--seed S] [--verbose]\n");
            return 2;
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/door_model.XXXXXX";
    std::vector<char> pattern(base.begin(), base.end());
    pattern.push_back('\0');
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string root = pattern.data();
    const Clock::time_point started = Clock::now();

    std::vector<Child> running;
    long failed = 0, done = 0;
    uint64_t next = first;
    auto reap = [&] {
        int how = 0;
        const pid_t pid = wait(&how);
        auto it = std::find_if(running.begin(), running.end(), [&](const Child& c) { return c.pid == pid; });
        if (it == running.end()) return;
        const bool ok = WIFEXITED(how) && WEXITSTATUS(how) == 0;
        ++done;
        if (!ok) {
            ++failed;
            const std::string story = slurp(it->dir + "/verdict");
            std::fprintf(stdout, "%s", story.empty() ? ("seed " + std::to_string(it->seed) + " FAILED (status " +
                                                        std::to_string(how) + ")\n").c_str()
                                                     : story.c_str());
            if (verbose) std::fprintf(stdout, "%s", slurp(it->dir + "/console").c_str());
        } else if (verbose) {
            std::fprintf(stdout, "seed %llu passed\n", static_cast<unsigned long long>(it->seed));
        }
        removeTree(it->dir);
        running.erase(it);
    };
    std::fflush(stdout);
    while (next < first + static_cast<uint64_t>(seeds) || !running.empty()) {
        if (next < first + static_cast<uint64_t>(seeds) && static_cast<long>(running.size()) < jobs) {
            const uint64_t seed = next++;
            const std::string dir = root + "/seed" + std::to_string(seed);
            if (mkdir(dir.c_str(), 0700) != 0) {
                std::perror("mkdir");
                return 2;
            }
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid < 0) {
                std::perror("fork");
                return 2;
            }
            if (pid == 0) {
                // The door's lines go to the child's own console file.
                const int out = open((dir + "/console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (out >= 0) {
                    dup2(out, 1);
                    close(out);
                }
                std::ostringstream log;
                const int rc = runSeed(seed, dir, log);
                std::ofstream(dir + "/verdict") << log.str();
                std::fflush(nullptr);
                _exit(rc);
            }
            running.push_back({pid, seed, dir});
            continue;
        }
        reap();
    }
    rmdir(root.c_str());
    const double secs = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("door model: %ld seeds from %llu, %ld failed, %.1f s\n", done, static_cast<unsigned long long>(first),
                failed, secs);
    return failed == 0 ? 0 : 1;
}
