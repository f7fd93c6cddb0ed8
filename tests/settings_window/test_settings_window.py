# SPDX-License-Identifier: MIT
"""The settings window, driven as a user drives it: through the
accessibility interface (AT-SPI), never by calling the window's functions.

Everything runs privately: an Xvfb that picks its own display, a session
bus, the accessibility bus, a `tolv shell` with the log: speaker and the
wav: audio output, and the window itself, all in one temporary directory and
stopped by process id.

Each edit made in the window is made again by the command (`tolv entry set`,
`tolv setting set`, ...) on a twin copy of the profile as it was before the
edit, and the two files must then be equal byte for byte: the expected value
comes from the command, not from the window. The running service must then
sound the new choice at the next alarm, which the tone log and the WAV file
show. A stand-in for the desktop's settings portal (fake_portal.py) turns
the desktop dark and light again, and the screenshots must follow. At the
end the window runs once more under a headless Wayland compositor (weston)
and makes an edit there. Screenshots of each state are checked against the window's size; one
is kept as the README's picture when TOLV_SETTINGS_PICTURE names a file;
TOLV_SETTINGS_KEEP=1 keeps the whole directory (screenshots, logs).

Usage: test_settings_window.py BIN_DIR
"""
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

BIN = os.path.abspath(sys.argv[1])
TOLV = os.path.join(BIN, "tolv")
TIMEOUT = 30.0       # generous: a loaded 2-core machine
failures = []


def check(condition, what):
    if condition:
        print("ok      " + what)
    else:
        print("FAILED  " + what)
        failures.append(what)
    return condition


def wait_for(predicate, what, timeout=TIMEOUT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            value = predicate()
        except Exception:
            value = None
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


# ---- The private world ------------------------------------------------------------------

ROOT = tempfile.mkdtemp(prefix="tolv-settings-")
os.chmod(ROOT, 0o700)
processes = []   # (name, Popen), stopped in reverse order


def path(*parts):
    return os.path.join(ROOT, *parts)


for d in ("run", "twinrun", "home", "config", "data"):
    os.makedirs(path(d), mode=0o700)

BASE_ENV = {k: v for k, v in os.environ.items() if not k.startswith(("TOLV_", "MMBASE", "XDG_", "DBUS_", "DISPLAY",
                                                                      "WAYLAND", "PULSE"))}
BASE_ENV.update({"HOME": path("home"), "XDG_CONFIG_HOME": path("config"), "XDG_DATA_HOME": path("data"),
                 "XDG_RUNTIME_DIR": path("run"), "LC_ALL": "C.UTF-8", "TOLV_X11_BELL": "0"})
SESSION = dict(BASE_ENV, TOLV_PREFIX=path("prefix"), TOLV_RUNTIME_DIR=path("run", "tolv"))
TWIN = dict(BASE_ENV, TOLV_PREFIX=path("twin"), TOLV_RUNTIME_DIR=path("twinrun", "tolv"))
PROFILE = path("prefix", "drive_c", "VORN.INI")
TWIN_PROFILE = path("twin", "drive_c", "VORN.INI")
TONES = path("tones.log")
WAVES = path("waves.wav")
PREVIEW_WAVES = path("preview.wav")


def start(name, argv, env, **kwargs):
    p = subprocess.Popen(argv, env=env, **kwargs)
    processes.append((name, p))
    return p


def stop(p, sig=signal.SIGTERM, timeout=10):
    if p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def stop_all():
    for name, p in reversed(processes):
        stop(p)


def run(argv, env, check_status=None):
    r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)
    if check_status is not None and r.returncode != check_status:
        raise AssertionError("%s: status %d\n%s%s" % (" ".join(argv), r.returncode, r.stdout, r.stderr))
    return r


def start_x():
    read_end, write_end = os.pipe()
    start("Xvfb", ["/usr/bin/Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset", "-screen", "0",
                   "1280x1024x24"], BASE_ENV, pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            raise AssertionError("Xvfb named no display")
        number += chunk
    os.close(read_end)
    return ":" + number.decode().strip()


def start_buses(display):
    bus = start("dbus-daemon", ["dbus-daemon", "--session", "--nofork", "--print-address=1"], BASE_ENV,
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = bus.stdout.readline().strip()
    # The registry synthesises the keys and clicks a test sends: on this display.
    env = dict(BASE_ENV, DBUS_SESSION_BUS_ADDRESS=address, DISPLAY=display)
    start("at-spi-bus-launcher", ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env,
          stderr=subprocess.DEVNULL)
    return address


def start_shell(audio):
    env = dict(SESSION, TOLV_SPEAKER="log:" + TONES, TOLV_AUDIO=audio)
    shell = start("tolv shell", [TOLV, "shell"], env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    shell.outputs = ""

    def ready():
        line = shell.stdout.readline()
        if line.startswith("outputs: "):
            shell.outputs = line[len("outputs: "):].strip()
        return "ready" in line
    wait_for(ready, "the shell's ready line")
    # Until the start-up tune has ended, a code raised is answered by the
    # time limit and may be replaced; --each waits for the service to be idle.
    run([TOLV, "alarm", "--each", "reload-volume", "reload-volume"], SESSION)
    return shell


def profile_bytes(p=PROFILE):
    with open(p, "rb") as f:
        return f.read()


def tone_lines():
    if not os.path.exists(TONES):
        return []
    with open(TONES) as f:
        return [line.split() for line in f if len(line.split()) == 3]


def wave_frames(p):
    if not os.path.exists(p):
        return 0
    with wave.open(p, "rb") as w:
        return w.getnframes()


def wave_peak_after(p, first_frame):
    """The peak sample (16-bit) of the frames from `first_frame` on."""
    with wave.open(p, "rb") as w:
        w.setpos(first_frame)
        data = w.readframes(w.getnframes() - first_frame)
    samples = struct.unpack("<%dh" % (len(data) // 2), data)
    return max((abs(s) for s in samples), default=0)


def write_sine(p, seconds=0.3, rate=22050, peak=20000, hz=660):
    with wave.open(p, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = int(seconds * rate)
        w.writeframes(b"".join(struct.pack("<h", int(peak * math.sin(2 * math.pi * hz * i / rate)))
                               for i in range(frames)))


# ---- AT-SPI -----------------------------------------------------------------------------

pyatspi = None


def find(node, predicate, depth=0):
    try:
        if predicate(node):
            return node
        if depth > 40:
            return None
        for child in node:
            if child is None:
                continue
            found = find(child, predicate, depth + 1)
            if found:
                return found
    except Exception:
        return None
    return None


def named(name):
    """GTK appends a button's own label to the name it was given."""
    return lambda n: (n.name == name or n.name.startswith(name + " ")) and n.getRoleName() != "label"


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    return find(desktop, lambda n: n.getRoleName() == "application" and n.name == "tolv-settings", 0)


def frame(title):
    app = application()
    return app and find(app, lambda n: n.getRoleName() == "frame" and n.name == title)


def widget(title, predicate, what):
    return wait_for(lambda: frame(title) and find(frame(title), predicate), what)


MAIN = "TOLV alarm sounds"


def main_widget(name):
    return widget(MAIN, named(name), name)


def click(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "toggle", "press", "activate"):
            action.doAction(i)
            return
    raise AssertionError("no click action on %s (%s: %s)" % (node.name, node.getRoleName(),
                                                             [action.getName(i) for i in range(action.nActions)]))


def label_text(prefix, title=MAIN):
    node = widget(title, lambda n: n.getRoleName() == "label" and n.name.startswith(prefix), prefix)
    return node.name


def message(text, title=MAIN):
    return find(frame(title), lambda n: n.getRoleName() == "label" and n.name == text)


def taken_up(saved, request):
    """The message line says the service took the edit up, at once or after it waited."""
    return message(saved + " The service took it up.") or message(
        "The service took up the change that waited (request %d)." % request)


def checked(node):
    state = node.getState()
    return state.contains(pyatspi.STATE_CHECKED) or state.contains(pyatspi.STATE_PRESSED)


def type_into(node, text):
    node.queryEditableText().setTextContents(text)


# ---- Screenshots ------------------------------------------------------------------------

def window_id(display, title):
    r = run(["xwininfo", "-display", display, "-root", "-tree"], BASE_ENV)
    for line in r.stdout.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "%s":.* (\d+)x(\d+)\+' % re.escape(title), line)
        if m:
            return m.group(1), int(m.group(2)), int(m.group(3))
    return None


def screenshot(display, title, name):
    found = wait_for(lambda: window_id(display, title), "the X window of " + title)
    wid, width, height = found
    out = path(name + ".png")
    run(["import", "-display", display, "-window", wid, out], BASE_ENV, check_status=0)
    r = run(["identify", "-format", "%w %h %k", out], BASE_ENV, check_status=0)
    w, h, colours = (int(x) for x in r.stdout.split())
    check(os.path.getsize(out) > 0 and (w, h) == (width, height),
          "screenshot %s is %dx%d, the window's size %dx%d" % (name, w, h, width, height))
    check(colours > 16, "screenshot %s shows a drawn window (%d colours)" % (name, colours))
    return out


# ---- The steps --------------------------------------------------------------------------

def twin_edit(argv):
    """The command's edit on a twin of the profile as it is now: what the
    window's edit must come to."""
    shutil.copyfile(PROFILE, TWIN_PROFILE)
    return run([TOLV] + argv, TWIN)


def expect_same_edit(what, before, argv):
    twin = twin_edit_from(before, argv)
    after = wait_for(lambda: profile_bytes() != before and profile_bytes(), what + ": the profile is written")
    time.sleep(0.3)   # a second write (none is expected) would land here
    after = profile_bytes()
    check(after == twin, what + ": the profile holds what `tolv %s` writes" % " ".join(argv))
    return after


def twin_edit_from(before, argv):
    with open(TWIN_PROFILE, "wb") as f:
        f.write(before)
    r = run([TOLV] + argv, TWIN)
    if r.returncode != 0:
        raise AssertionError("the command refused the twin edit: " + r.stderr)
    return profile_bytes(TWIN_PROFILE)


def alarm(code):
    # reload-volume after the code makes --each wait until the code's sound has ended.
    return run([TOLV, "alarm", "--each", str(code), "reload-volume"], SESSION)


def open_button(button, title):
    """Presses `button` of the main window until the dialog `title` opens."""
    def pressed():
        click(main_widget(button))
        end = time.monotonic() + 5
        while time.monotonic() < end and not frame(title):
            time.sleep(0.1)
        return frame(title)
    wait_for(pressed, "the dialog " + title)
    return title


def open_change(code):
    return open_button("Change code %d" % code, "Sound of code %d" % code)


def main():
    global pyatspi
    display = start_x()
    address = start_buses(display)
    os.environ["DISPLAY"] = display
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
    import pyatspi as loaded
    pyatspi = loaded

    run([TOLV, "init"], SESSION, check_status=0)
    run([TOLV, "init"], TWIN, check_status=0)
    shell = start_shell("wav:" + WAVES)

    # Remembered size: the window opens at the size the file holds.
    os.makedirs(path("config", "tolv"))
    with open(path("config", "tolv", "settings-window.ini"), "w") as f:
        f.write("[Window]\nWidth=820\nHeight=700\n")

    # The desktop's light or dark preference, as its settings portal tells it.
    portal = start("settings portal", [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                    "fake_portal.py")],
                   dict(BASE_ENV, DBUS_SESSION_BUS_ADDRESS=address), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                   text=True)
    wait_for(lambda: portal.stdout.readline().strip() == "ready", "the settings portal")

    window_env = dict(SESSION, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=address, GDK_BACKEND="x11",
                      GTK_A11Y="atspi", NO_AT_BRIDGE="0", TOLV_AUDIO="wav:" + PREVIEW_WAVES,
                      TOLV_SPEAKER="log:" + path("preview-tones.log"))
    window = start("tolv settings", [TOLV, "settings"], window_env, stderr=open(path("window.err"), "w"))
    wait_for(lambda: frame(MAIN), "the settings window")
    wait_for(lambda: "running" in label_text("Service:"), "the status: running")
    check(str(shell.pid) in label_text("Service:"), "the status names the service's process %d" % shell.pid)
    outputs = label_text("Outputs:")
    check(outputs == "Outputs: " + shell.outputs, "the status shows the outputs as the shell prints them: %r, %r"
          % (outputs, shell.outputs))
    found = wait_for(lambda: window_id(display, MAIN), "the X window")
    check(found[1:] == (820, 700), "the window opens at its remembered size (820x700): %dx%d" % found[1:])
    light = screenshot(display, MAIN, "running")

    # The desktop turns dark, then light again: the window follows.
    def brightness(png):
        return float(run(["identify", "-format", "%[fx:mean]", png], BASE_ENV, check_status=0).stdout)
    portal.stdin.write("dark\n")
    portal.stdin.flush()
    dark = wait_for(lambda: brightness(screenshot(display, MAIN, "dark")) < 0.4 and path("dark.png"),
                    "the window turns dark with the desktop")
    check(brightness(light) > 0.6, "the window follows the desktop's light style (mean %.2f) and its dark one "
          "(mean %.2f)" % (brightness(light), brightness(dark)))
    portal.stdin.write("light\n")
    portal.stdin.flush()
    wait_for(lambda: brightness(screenshot(display, MAIN, "light-again")) > 0.6, "the window turns light again")

    # ---- The keyboard alone ---------------------------------------------------------------
    # Alt+A, the mnemonic of "Add a code…", opens the dialog with the code
    # entry focused; Escape closes it and nothing is written.
    before = profile_bytes()
    title = "Add an alarm code"

    def alt_a():
        pyatspi.Registry.generateKeyboardEvent(8, None, pyatspi.KEY_LOCKMODIFIERS)   # Mod1: Alt
        pyatspi.Registry.generateKeyboardEvent(ord("a"), None, pyatspi.KEY_SYM)
        pyatspi.Registry.generateKeyboardEvent(8, None, pyatspi.KEY_UNLOCKMODIFIERS)
        end = time.monotonic() + 5
        while time.monotonic() < end and not frame(title):
            time.sleep(0.1)
        return frame(title)
    wait_for(alt_a, "Alt+A opens the dialog")
    code_entry = widget(title, named("Code"), "the code entry")
    wait_for(lambda: code_entry.getState().contains(pyatspi.STATE_FOCUSED), "the code entry has the focus")
    pyatspi.Registry.generateKeyboardEvent(0, "42", pyatspi.KEY_STRING)
    pyatspi.Registry.generateKeyboardEvent(0xff1b, None, pyatspi.KEY_SYM)   # Escape
    wait_for(lambda: not frame(title), "Escape closes the dialog")
    check(profile_bytes() == before, "Alt+A opens the add dialog, Escape closes it, and nothing is written")
    # A description typed on the keyboard and Return save the entry.
    title = open_change(1)
    description = widget(title, named("Description"), "the description entry")
    wait_for(lambda: description.getState().contains(pyatspi.STATE_FOCUSED), "the description has the focus")
    pyatspi.Registry.generateKeyboardEvent(0, "Keyboard note", pyatspi.KEY_STRING)   # replaces the selected text
    pyatspi.Registry.generateKeyboardEvent(0xff0d, None, pyatspi.KEY_SYM)   # Return
    expect_same_edit("a description typed and Return", before,
                     ["entry", "set", "1", "theme:dialog-information#Keyboard note#70"])

    # Standard rows are all there.
    for code in range(8):
        main_widget("Play code %d" % code)
    check(True, "rows for the standard codes 0 to 7")

    # ---- The switch: off, then on --------------------------------------------------------
    before = profile_bytes()
    switch = main_widget("Play alarm sounds")
    check(checked(switch), "the switch shows sounds on")
    click(switch)
    expect_same_edit("sounds off", before, ["setting", "set", "EnableSounds", "FALSE"])
    wait_for(lambda: taken_up("Alarm sounds are off.", 998), "the service took up the switch")
    # Code 5 of the default profile is a tune, code 3 a theme sound.
    tones, frames = len(tone_lines()), wave_frames(WAVES)
    alarm(5)
    alarm(3)
    check(len(tone_lines()) == tones and wave_frames(WAVES) == frames,
          "with sounds off, alarms 5 (a tune) and 3 (a theme sound) sound nothing")
    before = profile_bytes()
    click(main_widget("Play alarm sounds"))
    expect_same_edit("sounds on", before, ["setting", "set", "EnableSounds", "TRUE"])
    alarm(5)
    alarm(3)
    check(len(tone_lines()) > tones and wave_frames(WAVES) > frames,
          "with sounds on, alarm 5 sounds its tune and alarm 3 its theme sound again")

    # ---- The volume and "use this volume for every sound" --------------------------------
    before = profile_bytes()
    main_widget("Volume").queryValue().currentValue = 40
    expect_same_edit("volume 40", before, ["setting", "set", "Volume", "40"])
    before = profile_bytes()
    click(main_widget("Use this volume for every sound"))
    expect_same_edit("each sound at its own volume", before, ["setting", "set", "ApplyVolumeToAll", "FALSE"])
    before = profile_bytes()
    click(main_widget("Use this volume for every sound"))
    expect_same_edit("every sound at this volume", before, ["setting", "set", "ApplyVolumeToAll", "TRUE"])

    # ---- Code 0 to a theme sound ---------------------------------------------------------
    theme_ids = sorted(f[:-4] for f in os.listdir("/usr/share/sounds/freedesktop/stereo") if f.endswith(".oga"))
    title = open_change(0)
    for sound_id in ("dialog-warning", "complete", "bell", theme_ids[0], theme_ids[-1]):
        widget(title, named("Theme sound " + sound_id), "theme sound " + sound_id + " offered")
    check(True, "the change dialog offers the installed theme's sounds")
    screenshot(display, title, "change-dialog")
    before = profile_bytes()
    click(widget(title, named("Theme sound complete"), "complete"))
    click(widget(title, named("Save"), "Save"))
    expect_same_edit("code 0 to a theme sound", before, ["entry", "set", "0", "theme:complete#Warning#70"])
    frames = wave_frames(WAVES)
    alarm(0)
    r = run(["soxi", "-s", "/usr/share/sounds/freedesktop/stereo/complete.oga"], BASE_ENV)
    with wave.open(WAVES) as w:
        out_rate = w.getframerate()
    r_rate = run(["soxi", "-r", "/usr/share/sounds/freedesktop/stereo/complete.oga"], BASE_ENV)
    expected = int(r.stdout) * out_rate // int(r_rate.stdout)
    got = wave_frames(WAVES) - frames
    check(abs(got - expected) <= out_rate // 20,
          "alarm 0 plays complete through the wav output: %d frames, sox says %d" % (got, expected))

    # ---- Code 3 to a WAV file ------------------------------------------------------------
    chime = path("sounds", "chime.wav")
    os.makedirs(path("sounds"))
    write_sine(chime)
    title = open_change(3)
    before = profile_bytes()
    type_into(widget(title, named("Sound file or tune"), "the file entry"), chime)
    wait_for(lambda: checked(widget(title, named("File or tune"), "file choice")), "typing picks the file choice")
    click(widget(title, named("Save"), "Save"))
    expect_same_edit("code 3 to a WAV file", before, ["entry", "set", "3", chime + "#Question#70"])
    wait_for(lambda: taken_up("The sound of code 3 is saved.", 1003), "the service reloaded code 3")
    frames = wave_frames(WAVES)
    alarm(3)
    got = wave_frames(WAVES) - frames
    check(abs(got - int(0.3 * 22050 * out_rate / 22050)) <= out_rate // 50, "alarm 3 plays the new wave: %d frames" % got)
    peak = wave_peak_after(WAVES, frames)
    check(abs(peak - 20000 * 0.40) <= 20000 * 0.03, "at the master volume 40: peak %d of 20000" % peak)

    # ---- Code 20 to a tune (a new code) --------------------------------------------------
    tune = path("sounds", "TEST.$$A")
    with open(tune, "w") as f:
        f.write("Test: Two\n0100|\n04 06| A4 quarter\n04 04| C5 quarter\n" + "12 00| rest\n" * 18)
    title = open_button("Add an alarm code", "Add an alarm code")
    before = profile_bytes()
    type_into(widget(title, named("Code"), "the code entry"), "20")
    type_into(widget(title, named("Description"), "the description entry"), "Twenty")
    type_into(widget(title, named("Sound file or tune"), "the file entry"), tune)
    click(widget(title, named("Save"), "Save"))
    expect_same_edit("code 20 to a tune", before, ["entry", "set", "20", tune + "#Twenty#70"])
    main_widget("Play code 20")
    picture = screenshot(display, MAIN, "edited")
    tones = len(tone_lines())
    alarm(20)
    sounded = [(int(f), int(d)) for t, f, d in tone_lines()[tones:] if int(f) != 32767]
    # Tempo 100: factor 201; a quarter note 256 * 201 / 100 = 514 ms; A4 440 Hz, C5 523 Hz.
    check(sounded == [(440, 514), (523, 514)], "alarm 20 sounds the tune's two notes: %s" % sounded)

    # ---- Previews ------------------------------------------------------------------------
    frames = wave_frames(WAVES)
    click(main_widget("Play code 3"))
    wait_for(lambda: wave_frames(WAVES) - frames >= 0.25 * out_rate, "Play code 3 sounds through the service")
    check(True, "the Play button sounds code 3 through the service's output")
    title = open_change(0)
    before = profile_bytes()
    click(widget(title, named("Preview bell"), "Preview bell"))
    wait_for(lambda: wave_frames(PREVIEW_WAVES) > 0, "the preview of bell plays")
    click(widget(title, named("Cancel"), "Cancel"))
    wait_for(lambda: not frame(title), "the dialog closes")
    check(profile_bytes() == before, "a preview and Cancel change nothing in the profile")

    # ---- Refused files -------------------------------------------------------------------
    text_file = path("sounds", "notes.txt")
    with open(text_file, "w") as f:
        f.write("not a sound\n")
    for refused in (text_file, path("sounds", "missing.wav")):
        title = open_change(3)
        before = profile_bytes()
        type_into(widget(title, named("Sound file or tune"), "the file entry"), refused)
        click(widget(title, named("Save"), "Save"))
        with open(TWIN_PROFILE, "wb") as f:
            f.write(before)
        r = run([TOLV, "entry", "set", "3", refused + "#Question#70"], TWIN)
        m = re.search(r"tolv: entry set: (.*); nothing stored", r.stderr)
        said = m.group(1) if m else r.stderr
        shown = wait_for(lambda: find(frame(title), lambda n: n.getRoleName() == "label" and refused in n.name),
                         "the dialog's message about " + refused).name
        check(r.returncode == 1 and shown == said,
              "refused %s: the window shows the checker's message %r (the command says %r)"
              % (os.path.basename(refused), shown, said))
        time.sleep(0.5)
        check(profile_bytes() == before, "refused %s: the profile is unchanged byte for byte" % os.path.basename(refused))
        click(widget(title, named("Cancel"), "Cancel"))
        wait_for(lambda: not frame(title), "the dialog closes")

    # ---- Remove a code -------------------------------------------------------------------
    before = profile_bytes()
    click(main_widget("Remove code 20"))
    expect_same_edit("remove code 20", before, ["entry", "remove", "20"])
    wait_for(lambda: not find(frame(MAIN), named("Play code 20")), "the row of code 20 goes")
    check(True, "the removed code's row is gone")

    # ---- The status follows the service: stopped, started, error recorded and cleared --------
    stop(shell)
    wait_for(lambda: "not running" in label_text("Service:"), "the status: not running")
    check(True, "the status says the service stopped")
    screenshot(display, MAIN, "stopped")
    shell = start_shell("alsa:tolv_no_such_device")
    wait_for(lambda: "running" in label_text("Service:") and "not" not in label_text("Service:"),
             "the status: running again")
    check(str(shell.pid) in label_text("Service:"), "the status names the new service process")
    wait_for(lambda: label_text("Outputs:") == "Outputs: " + shell.outputs, "the new service's outputs")
    check(True, "the status shows the new service's outputs: %r" % shell.outputs)
    alarm(3)   # a wave on an output that cannot open: the device error is recorded
    error = wait_for(lambda: "none" not in label_text("Device error:") and label_text("Device error:"),
                     "the recorded error in the status")
    shown_error = run([TOLV, "error", "show"], SESSION).stdout
    number = re.search(r"(\d+)", shown_error).group(1)
    check(number in error, "the status shows the recorded error %s: %r" % (number, error))
    screenshot(display, MAIN, "error")
    before = profile_bytes()
    click(main_widget("Clear the recorded device error"))
    expect_same_edit("clear the error", before, ["error", "clear"])
    wait_for(lambda: "none recorded" in label_text("Device error:"), "the status: no error")
    check(True, "the status shows the error cleared")

    # A service that is killed leaves its hook behind in the table; the status
    # must still say it stopped.
    stop(shell, signal.SIGKILL)
    wait_for(lambda: "not running" in label_text("Service:"), "the status: not running after a kill")
    check(True, "the status says the killed service stopped")

    # ---- Closing remembers the size ------------------------------------------------------
    size_file = path("config", "tolv", "settings-window.ini")
    os.unlink(size_file)
    stop(window)
    with open(size_file) as f:
        remembered = f.read()
    check("Width=820" in remembered and "Height=700" in remembered,
          "closing writes the window's size: %r" % remembered)
    # ---- On Wayland: the same window under a headless compositor -------------------------
    start("weston", ["weston", "--backend=headless-backend.so", "--socket=wayland-tolv", "--idle-time=0",
                     "--width=1024", "--height=768"], dict(BASE_ENV), stdout=subprocess.DEVNULL,
          stderr=subprocess.DEVNULL)
    wait_for(lambda: os.path.exists(path("run", "wayland-tolv")), "the compositor's socket")
    wayland_env = dict(window_env, GDK_BACKEND="wayland", WAYLAND_DISPLAY="wayland-tolv")
    del wayland_env["DISPLAY"]
    wayland = start("tolv settings on Wayland", [TOLV, "settings"], wayland_env,
                    stderr=open(path("window-wayland.err"), "w"))
    wait_for(lambda: frame(MAIN), "the settings window on Wayland")
    wait_for(lambda: "not running" in label_text("Service:"), "the status on Wayland")
    before = profile_bytes()
    click(main_widget("Play alarm sounds"))
    expect_same_edit("sounds off on Wayland", before, ["setting", "set", "EnableSounds", "FALSE"])
    stop(wayland)

    keep = os.environ.get("TOLV_SETTINGS_PICTURE")
    if keep:
        shutil.copyfile(picture, keep)


try:
    main()
except Exception as e:
    import traceback
    traceback.print_exc()
    try:
        app = application()
        for f in app:
            labels = []
            find(f, lambda n: n.getRoleName() in ("label", "push button", "toggle button") and labels.append(n.name) and False)
            print("window %r:" % f.name, labels[:40])
    except Exception:
        pass
    failures.append(str(e))
finally:
    stop_all()
    if os.path.exists(path("window.err")):
        sys.stdout.write(open(path("window.err")).read()[-3000:])
    if not failures and not os.environ.get("TOLV_SETTINGS_KEEP"):
        shutil.rmtree(ROOT, ignore_errors=True)
    else:
        print("left for inspection:", ROOT)
print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
