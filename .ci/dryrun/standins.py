#!/usr/bin/env python3
"""Stand-ins for the tools a macOS runner has and this machine has not, for .ci/dryrun/run-workflows.

Each is called by its own name (a link to this file) and prints what the real tool prints, in the form its
documentation gives, so that the workflow's shell lines around it meet the real shape of the output. What the build
made is kept as facts about the file (its architectures, its oldest macOS, the libraries it links, its signature),
keyed by the file's SHA-256 in $STANDIN_STATE, so a copy of a binary keeps its facts wherever it goes.

Environment (set by the runner): STANDIN_STATE (this machine's files), STANDIN_SHARED (GitHub: releases, the
registry), STANDIN_CPU (arm64 | x86_64), STANDIN_MACOS (the image's macOS), STANDIN_NOTARY_VERDICT (what the
notary service says), STANDIN_BINARY (the program a build produces), STANDIN_SOURCE (the repository, for files
the install copies).
"""
import base64
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import uuid
import zipfile

STATE = pathlib.Path(os.environ.get("STANDIN_STATE", "/nonexistent"))
SHARED = pathlib.Path(os.environ.get("STANDIN_SHARED", "/nonexistent"))
CPU = os.environ.get("STANDIN_CPU", "arm64")
MACOS = os.environ.get("STANDIN_MACOS", "15.5")
SYSTEM_LIBRARIES = ["/usr/lib/libc++.1.dylib", "/usr/lib/libSystem.B.dylib",
                    "/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation",
                    "/System/Library/Frameworks/Security.framework/Versions/A/Security"]


def fail(message, status=1):
    print(message, file=sys.stderr)
    sys.exit(status)


def real(command):
    """The real tool of this name on PATH, past the stand-ins."""
    here = pathlib.Path(sys.argv[0]).parent.resolve()
    for folder in os.environ["PATH"].split(":"):
        candidate = pathlib.Path(folder) / command
        if folder and pathlib.Path(folder).resolve() != here and candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    fail(f"{command}: the real tool is not on this machine")


def load(name, default):
    path = STATE / name
    return json.loads(path.read_text()) if path.exists() else default


def save(name, value):
    STATE.mkdir(parents=True, exist_ok=True)
    (STATE / name).write_text(json.dumps(value, indent=1))


def digest(path):
    """The file's SHA-256, remembered by path, size and modification time, as the binaries are read many times."""
    status = os.stat(path)
    key = f"{os.path.realpath(path)}:{status.st_size}:{status.st_mtime_ns}"
    digests = load("digests.json", {})
    if key not in digests:
        digests[key] = hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()
        save("digests.json", digests)
    return digests[key]


def facts_of(path):
    """What the build recorded about a Mach-O file, or None for a file the build did not make."""
    if not pathlib.Path(path).is_file():
        return None
    return load("machos.json", {}).get(digest(path))


def record_facts(path, facts):
    machos = load("machos.json", {})
    machos[digest(path)] = facts
    save("machos.json", machos)


# ---------------------------------------------------------------------------------------------------------------
# lipo(1): `lipo -archs FILE` prints the architectures of a universal or thin file on one line, separated by
# spaces, in the order of the fat header (Apple's lipo man page). The order is the build's, not a sorted one.

def lipo(arguments):
    if len(arguments) == 2 and arguments[0] == "-archs":
        facts = facts_of(arguments[1])
        if facts is None:
            fail(f"fatal error: {real_path_name()}: can't figure out the architecture type of: {arguments[1]}")
        print(" ".join(facts["archs"]))
        return
    fail(f"lipo stand-in: only -archs FILE is known (asked: {' '.join(arguments)})")


def real_path_name():
    return "/Applications/Xcode.app/Contents/Developer/Toolchains/XcodeDefault.xctoolchain/usr/bin/lipo"


def arch_arguments(arguments):
    """`-arch ARCH` of vtool and otool, and what is left."""
    wanted, rest = None, []
    iterator = iter(arguments)
    for argument in iterator:
        if argument == "-arch":
            wanted = next(iterator)
        else:
            rest.append(argument)
    return wanted, rest


def library_facts(path):
    """Facts of a library the binary links: the system's are in the shared cache; Homebrew's are built for the
    runner's own macOS."""
    if path.startswith("/opt/homebrew/") or path.startswith("/usr/local/"):
        return {"archs": [CPU], "minos": MACOS.split(".")[0] + ".0", "libraries": {CPU: SYSTEM_LIBRARIES[:2]}}
    return None


# ---------------------------------------------------------------------------------------------------------------
# vtool(1): `vtool [-arch ARCH] -show-build FILE` prints, for each architecture, the file name (with
# "(architecture ARCH)" for a universal file), then the LC_BUILD_VERSION load command field by field, as
# `vtool -show-build` does (Apple's vtool man page; the field layout is otool -l's).

def vtool(arguments):
    wanted, rest = arch_arguments(arguments)
    if len(rest) != 2 or rest[0] != "-show-build":
        fail(f"vtool stand-in: only [-arch ARCH] -show-build FILE is known (asked: {' '.join(arguments)})")
    path = rest[1]
    facts = facts_of(path) or library_facts(path)
    if facts is None:
        fail(f"error: vtool: can't open file: {path} (No such file or directory)")
    archs = facts["archs"]
    if wanted is not None:
        if wanted not in archs:
            fail(f"error: vtool: file does not contain architecture: {wanted}")
        archs = [wanted]
    universal = len(facts["archs"]) > 1
    for arch in archs:
        print(f"{path} (architecture {arch}):" if universal else f"{path}:")
        print("Load command 11\n      cmd LC_BUILD_VERSION\n  cmdsize 32\n platform MACOS\n"
              f"    minos {facts['minos']}\n      sdk {MACOS}\n   ntools 1\n     tool LD\n  version 1167.5")


# ---------------------------------------------------------------------------------------------------------------
# otool(1): `otool [-arch ARCH] -L FILE` prints the file name (with "(architecture ARCH)" for a slice of a
# universal file) and then, indented by a tab, each linked library with its compatibility and current versions
# (Apple's otool man page).

def otool(arguments):
    wanted, rest = arch_arguments(arguments)
    if len(rest) != 2 or rest[0] != "-L":
        fail(f"otool stand-in: only [-arch ARCH] -L FILE is known (asked: {' '.join(arguments)})")
    path = rest[1]
    facts = facts_of(path) or library_facts(path)
    if facts is None:
        fail(f"error: otool: can't open file: {path} (No such file or directory)")
    archs = facts["archs"] if wanted is None else [wanted]
    for arch in archs:
        if arch not in facts["archs"]:
            fail(f"error: otool: file: {path} does not contain architecture: {arch}")
        print(f"{path} (architecture {arch}):" if len(facts["archs"]) > 1 else f"{path}:")
        for library in facts["libraries"][arch]:
            print(f"\t{library} (compatibility version 1.0.0, current version 1800.105.0)")


# ---------------------------------------------------------------------------------------------------------------
# arch(1): `arch -ARCH PROGRAM ARGUMENTS...` runs the program's slice of that architecture, under Rosetta 2 for
# x86_64 on Apple silicon; a program without that slice fails with "Bad CPU type in executable" (Apple's arch man
# page), and so does any x86_64 program on Apple silicon until Rosetta 2 is installed (`softwareupdate
# --install-rosetta`), which the dry run does not take for granted on a fresh runner. Programs the build did not
# make (the system's) have both slices.

def arch(arguments):
    if not arguments:
        print(CPU)
        return
    if not arguments[0].startswith("-") or len(arguments) < 2:
        fail("usage: arch -arch_name prog [args ...]")
    wanted = arguments[0][1:]
    program = shutil.which(arguments[1]) or arguments[1]
    facts = facts_of(program)
    if facts is not None and wanted not in facts["archs"]:
        fail(f"arch: posix_spawnp: {arguments[1]}: Bad CPU type in executable")
    if wanted == "x86_64" and CPU == "arm64" and not load("rosetta.json", False):
        fail(f"arch: posix_spawnp: {arguments[1]}: Bad CPU type in executable")
    if arguments[1] == "/usr/bin/true":
        return
    os.execvp(program, [program] + arguments[2:])


# ---------------------------------------------------------------------------------------------------------------
# security(1): keychains. The user's search list and default start as the runner's login keychain; `list-keychains`
# and `default-keychain` print each path indented, in double quotes (Apple's security man page). `import` of a
# PKCS#12 file whose MAC or encryption is OpenSSL 3's default (HMAC-SHA256, PBES2 with AES) fails as macOS's does,
# "MAC verification failed during PKCS12 import (wrong password?)", which is what `security import` reports for
# such files; files exported with SHA-1 MAC and 3DES import.

LOGIN = "/Users/runner/Library/Keychains/login.keychain-db"


def keychains():
    return load("keychains.json", {"list": [LOGIN], "default": LOGIN, "keychains": {LOGIN: {"password": "",
                                                                                           "identities": []}}})


def security(arguments):
    if not arguments:
        fail("usage: security [-h] [-i] [-l] [-p prompt] [-q] [-v] [command] [opt ...]")
    command, rest = arguments[0], arguments[1:]
    world = keychains()

    # `takes_value` maps each option letter the command knows to whether a value follows it.
    def options(takes_value):
        found, positional = {}, []
        iterator = iter(rest)
        for argument in iterator:
            if argument.startswith("-") and argument[1:2] in takes_value:
                letters = argument[1:]
                for letter in letters:
                    if takes_value.get(letter):
                        found.setdefault(letter, []).append(next(iterator))
                    else:
                        found[letter] = [True]
            else:
                positional.append(argument)
        return found, positional

    if command == "create-keychain":
        found, positional = options({"p": True, "P": False})
        path = positional[0]
        if path in world["keychains"] or pathlib.Path(path).exists():
            fail(f"security: SecKeychainCreate {path}: A keychain with the same name already exists.", 48)
        pathlib.Path(path).write_text("keychain\n")
        world["keychains"][path] = {"password": found.get("p", [""])[0], "identities": [], "locked": False}
    elif command == "set-keychain-settings":
        found, positional = options({"l": False, "u": False, "t": True})
        require_keychain(world, positional[-1] if positional else world["default"])
    elif command == "unlock-keychain":
        found, positional = options({"p": True, "u": False})
        keychain = require_keychain(world, positional[0] if positional else world["default"])
        if found.get("p", [None])[0] != keychain["password"]:
            fail("security: SecKeychainUnlock {}: The user name or passphrase you entered is not correct.".format(
                positional[0] if positional else world["default"]), 51)
    elif command == "import":
        found, positional = options({"k": True, "P": True, "T": True, "f": True, "t": True, "A": False, "x": False})
        keychain_path = found.get("k", [world["default"]])[0]
        keychain = require_keychain(world, keychain_path)
        identity = pkcs12_identity(positional[0], found.get("P", [""])[0])
        keychain["identities"].append(identity)
        print("1 identity imported.")
    elif command == "set-key-partition-list":
        found, positional = options({"S": True, "s": False, "k": True, "D": True, "t": True})
        keychain = require_keychain(world, positional[0] if positional else world["default"])
        if found.get("k", [None])[0] != keychain["password"]:
            fail("security: SecKeychainItemSetAccessWithPassword: The user name or passphrase you entered is not "
                 "correct.", 51)
        print("attributes:\n    \"desc\"<blob>=\"private key\"")
    elif command == "list-keychains":
        found, positional = options({"d": True, "s": False})
        if "s" in found:
            for path in positional:
                if path not in world["keychains"]:
                    print(f"security: SecKeychainCopySearchList: could not find keychain {path}", file=sys.stderr)
            world["list"] = positional
        else:
            for path in world["list"]:
                print(f'    "{path}"')
    elif command == "default-keychain":
        found, positional = options({"d": True, "s": False})
        if "s" in found:
            world["default"] = positional[0] if positional else None
        elif world["default"]:
            print(f'    "{world["default"]}"')
        else:
            fail("security: SecKeychainCopyDefault: A default keychain could not be found.", 50)
    elif command == "delete-keychain":
        for path in rest:
            if path not in world["keychains"]:
                fail(f"security: SecKeychainDelete: The specified keychain could not be found.", 50)
            del world["keychains"][path]
            world["list"] = [entry for entry in world["list"] if entry != path]
            if world["default"] == path:
                world["default"] = None
            pathlib.Path(path).unlink(missing_ok=True)
    elif command == "find-identity":
        found, positional = options({"v": False, "p": True})
        paths = positional or world["list"]
        identities = [identity for path in paths for identity in world["keychains"].get(path, {}).get("identities", [])]
        for number, identity in enumerate(identities, 1):
            print(f'  {number}) {hashlib.sha1(identity.encode()).hexdigest().upper()} "{identity}"')
        print(f"     {len(identities)} valid identities found")
    else:
        fail(f"security stand-in: the command {command} is not known")
    save("keychains.json", world)


def require_keychain(world, path):
    if path not in world["keychains"]:
        fail(f"security: {path}: The specified keychain could not be found.", 50)
    return world["keychains"][path]


def pkcs12_identity(path, password):
    openssl = real("openssl")
    info = subprocess.run([openssl, "pkcs12", "-in", path, "-info", "-noout", "-passin", f"pass:{password}"],
                          capture_output=True, text=True)
    text = info.stdout + info.stderr
    if info.returncode != 0 and "Mac verify error" in text:
        fail("security: SecKeychainItemImport: MAC verification failed during PKCS12 import (wrong password?)", 1)
    mac = re.search(r"MAC: (\S+?),", text)
    if info.returncode != 0 or mac is None or mac.group(1) != "sha1" or "PBES2" in text:
        fail("security: SecKeychainItemImport: MAC verification failed during PKCS12 import (wrong password?)", 1)
    certificate = subprocess.run([openssl, "pkcs12", "-in", path, "-nokeys", "-passin", f"pass:{password}"],
                                 capture_output=True, text=True, check=True).stdout
    subject = subprocess.run([openssl, "x509", "-noout", "-subject", "-nameopt", "multiline"], input=certificate,
                             capture_output=True, text=True, check=True).stdout
    return re.search(r"commonName\s*=\s*(.+)", subject).group(1).strip()


# ---------------------------------------------------------------------------------------------------------------
# codesign(1): `--sign IDENTITY` needs the identity in the named --keychain or the search list, else
# "IDENTITY: no identity found"; `--verify` prints "FILE: valid on disk" and "FILE: satisfies its Designated
# Requirement" to stderr with --verbose; `-d -v` prints Identifier= and the flags (Apple's codesign man page and
# Technical Note TN2206). The signature is recorded with the file's facts.

def codesign(arguments):
    sign = identifier = keychain = None
    runtime = timestamp = verify = False
    files = []
    # -v is --verify alone, and more verbose output with -d.
    display = any(argument in ("-d", "--display", "-dv") for argument in arguments)
    iterator = iter(arguments)
    for argument in iterator:
        if argument in ("-s", "--sign"):
            sign = next(iterator)
        elif argument in ("-i", "--identifier"):
            identifier = next(iterator)
        elif argument == "--keychain":
            keychain = next(iterator)
        elif argument in ("-o", "--options"):
            runtime = "runtime" in next(iterator).split(",")
        elif argument == "--timestamp":
            timestamp = True
        elif argument in ("-v", "--verify") and not display:
            verify = True
        elif argument in ("-d", "--display", "-dv", "-v"):
            pass
        elif argument in ("-f", "--force", "--strict") or argument.startswith("--verbose") or argument == "-vvv":
            pass
        else:
            files.append(argument)
    world = keychains()
    for path in files:
        facts = facts_of(path)
        if facts is None:
            fail(f"{path}: No such file or directory" if not pathlib.Path(path).exists()
                 else f"{path}: code object is not signed at all")
        if sign is not None:
            places = [keychain] if keychain else world["list"]
            known = [identity for place in places for identity in world["keychains"].get(place, {}).get("identities", [])]
            if sign not in known:
                fail(f"{sign}: no identity found")
            facts["signature"] = {"identity": sign, "identifier": identifier or pathlib.Path(path).name,
                                  "runtime": runtime, "timestamp": timestamp}
            record_facts(path, facts)
        elif display:
            signature = facts.get("signature")
            if signature is None:
                fail(f"{path}: code object is not signed at all")
            flags = "0x10000(runtime)" if signature["runtime"] else "0x0(none)"
            print(f"Executable={os.path.abspath(path)}\nIdentifier={signature['identifier']}\n"
                  f"Format=Mach-O {'universal (' + ' '.join(facts['archs']) + ')' if len(facts['archs']) > 1 else 'thin'}\n"
                  f"CodeDirectory v=20500 size=1000 flags={flags} hashes=20+7 location=embedded", file=sys.stderr)
        elif verify:
            if facts.get("signature") is None:
                fail(f"{path}: code object is not signed at all", 1)
            print(f"{path}: valid on disk\n{path}: satisfies its Designated Requirement", file=sys.stderr)


# ---------------------------------------------------------------------------------------------------------------
# xcrun notarytool (Apple's "Customizing the notarization workflow"; `xcrun notarytool submit --help`): `submit
# FILE --wait` waits for the verdict and exits 0 whatever the verdict is, Accepted, Invalid or Rejected; with
# `--output-format json` it prints one object {"id", "status", "message"}; otherwise "id:" and "status:" lines.
# `log ID` prints the submission's JSON log. The verdict comes from $STANDIN_NOTARY_VERDICT; a binary that is not
# signed with a Developer ID, the hardened runtime and a secure timestamp is Invalid as the service would find it.

def xcrun(arguments):
    if not arguments or arguments[0] != "notarytool":
        fail(f"xcrun stand-in: only notarytool is known (asked: {' '.join(arguments)})")
    arguments = arguments[1:]
    command = arguments[0] if arguments else ""
    values = dict(zip(arguments[1::1], arguments[2::1]))
    for needed in ("--apple-id", "--team-id", "--password"):
        if needed not in arguments and "--keychain-profile" not in arguments:
            fail(f"Error: No Keychain password item found for profile: (none); {needed} missing")
    json_output = values.get("--output-format") == "json"
    if command == "submit":
        path = arguments[1]
        if not pathlib.Path(path).is_file():
            fail(f"Error: file not found: {path}")
        verdict = os.environ.get("STANDIN_NOTARY_VERDICT", "Accepted")
        with zipfile.ZipFile(path) as archive:
            for member in archive.namelist():
                data = archive.read(member)
                facts = load("machos.json", {}).get(hashlib.sha256(data).hexdigest())
                signature = (facts or {}).get("signature")
                if not signature or not signature["runtime"] or not signature["timestamp"]:
                    verdict = "Invalid"
        submission = str(uuid.uuid4())
        save("notary.json", {"id": submission, "status": verdict})
        if "--wait" not in arguments:
            verdict = "In Progress"
        if json_output:
            print(json.dumps({"id": submission, "status": verdict, "message": "Processing complete"}))
        else:
            print(f"Conducting pre-submission checks for {pathlib.Path(path).name} and initiating connection to the "
                  f"Apple notary service...\nSubmission ID received\n  id: {submission}\nSuccessfully uploaded file\n"
                  f"  id: {submission}\n  path: {path}\nWaiting for processing to complete.\n"
                  f"Current status: {verdict}....\nProcessing complete\n  id: {submission}\n  status: {verdict}")
    elif command == "log":
        submission = load("notary.json", {})
        if submission.get("id") != arguments[1]:
            fail(f"Error: Submission log is not yet available or submissionId does not exist. id: {arguments[1]}", 69)
        accepted = submission["status"] == "Accepted"
        print(json.dumps({
            "jobId": submission["id"], "status": submission["status"],
            "statusSummary": "Ready for distribution" if accepted else "Archive contains critical validation errors",
            "statusCode": 0 if accepted else 4000,
            "issues": None if accepted else [{"severity": "error", "path": "tallisk-notarise.zip/tallisk",
                                              "message": "The signature does not include a secure timestamp.",
                                              "docUrl": "https://developer.apple.com/documentation/security/"
                                                        "notarizing_macos_software_before_distribution/"
                                                        "resolving_common_notarization_issues"}],
        }, indent=2))
    else:
        fail(f"xcrun notarytool stand-in: {command} is not known")


# ---------------------------------------------------------------------------------------------------------------
# ditto(1): `ditto -c -k SOURCE ARCHIVE` writes a zip archive (Apple's ditto man page).

def ditto(arguments):
    if arguments[:2] != ["-c", "-k"] or len(arguments) != 4:
        fail(f"ditto stand-in: only -c -k SOURCE ARCHIVE is known (asked: {' '.join(arguments)})")
    source, archive = pathlib.Path(arguments[2]), arguments[3]
    with zipfile.ZipFile(archive, "w") as output:
        if source.is_file():
            output.write(source, source.name)
        else:
            for path in sorted(source.rglob("*")):
                output.write(path, path.relative_to(source))


# ---------------------------------------------------------------------------------------------------------------
# The build: CMake configures by recording its cache arguments, builds by putting $STANDIN_BINARY in place of
# the Mac binary with the facts a Mac build would have (architectures from CMAKE_OSX_ARCHITECTURES or the
# machine's, the oldest macOS from CMAKE_OSX_DEPLOYMENT_TARGET or the project's 13.0, the system's libraries and,
# without bundled dependencies, Homebrew's simdjson and utf8proc), and installs the tree CMakeLists.txt installs.
# ctest runs "the suite": it prints ctest's lines for a passing run and writes Testing/Temporary/LastTest.log.

def cmake(arguments):
    if arguments[:1] == ["--build"]:
        build = pathlib.Path(arguments[1])
        configuration = json.loads((build / "standin-cache.json").read_text())
        binary = build / "tallisk"
        shutil.copy(os.environ["STANDIN_BINARY"], binary)
        architectures = configuration.get("CMAKE_OSX_ARCHITECTURES", CPU).split(";")
        bundled = configuration.get("TALLISK_BUNDLED_DEPENDENCIES", "OFF").upper() in ("ON", "1", "TRUE", "YES")
        prefix = "/opt/homebrew" if CPU == "arm64" else "/usr/local"
        libraries = SYSTEM_LIBRARIES + ([] if bundled else [f"{prefix}/opt/simdjson/lib/libsimdjson.29.dylib",
                                                            f"{prefix}/opt/utf8proc/lib/libutf8proc.3.dylib"])
        record_facts(binary, {"archs": architectures,
                              "minos": configuration.get("CMAKE_OSX_DEPLOYMENT_TARGET", "13.0"),
                              "libraries": {arch: libraries for arch in architectures}})
        print(f"[100%] Built target tallisk")
        return
    if arguments[:1] == ["--install"]:
        build = pathlib.Path(arguments[1])
        prefix = pathlib.Path(arguments[arguments.index("--prefix") + 1])
        source = pathlib.Path(os.environ["STANDIN_SOURCE"])
        files = {
            "bin/tallisk": build / "tallisk",
            "share/tallisk/Tallisk Agent Bridge.shortcut": source / "Resources" / "Tallisk Agent Bridge.shortcut",
            "share/man/man1/tallisk.1": None,
            "share/bash-completion/completions/tallisk": None,
            "share/zsh/site-functions/_tallisk": None,
            "share/fish/vendor_completions.d/tallisk.fish": None,
        }
        for relative, origin in files.items():
            target = prefix / relative
            target.parent.mkdir(parents=True, exist_ok=True)
            if origin is not None:
                shutil.copy(origin, target)
            else:
                target.write_text(f"{relative}\n")
            print(f"-- Installing: {target}")
        return
    source = build = None
    cache = {}
    iterator = iter(arguments)
    for argument in iterator:
        if argument == "-S":
            source = next(iterator)
        elif argument == "-B":
            build = next(iterator)
        elif argument.startswith("-D"):
            name, _, value = argument[2:].partition("=")
            cache[name.split(":")[0]] = value
        else:
            fail(f"cmake stand-in: the argument {argument!r} is not known")
    if source is None or build is None:
        fail("cmake stand-in: configure with -S and -B")
    if "TALLISK_GTEST_SOURCE_DIR" in cache and not pathlib.Path(cache["TALLISK_GTEST_SOURCE_DIR"], "CMakeLists.txt").is_file():
        fail(f"CMake Error: TALLISK_GTEST_SOURCE_DIR {cache['TALLISK_GTEST_SOURCE_DIR']} holds no CMakeLists.txt")
    build_path = pathlib.Path(build)
    build_path.mkdir(parents=True, exist_ok=True)
    (build_path / "standin-cache.json").write_text(json.dumps(cache))
    if cache.get("BUILD_TESTING", "ON").upper() not in ("OFF", "0", "FALSE", "NO"):
        (build_path / "CTestTestfile.cmake").write_text("# tests\n")
    print(f"-- Build files have been written to: {build_path.resolve()}")


# The suites scripts/ci-macos-test requires, one passing test each, and how a killed test process leaves its
# throwaway keychain: on the search list, in a folder named tallisk-test-keychain-*.
SUITES = ["KeychainTest", "ShortcutDownloadTest", "AuthCommandsTest", "AppToolCommandsTest",
          "InstallationCommandsTest", "MCPInFlightTest", "InterruptTest", "FaultTest", "MCPFaultTest", "StartupTest"]


def ctest(arguments):
    build = pathlib.Path(arguments[arguments.index("--test-dir") + 1])
    if not (build / "CTestTestfile.cmake").is_file():
        fail(f"No tests were found!!!")
    temporary = build / "Testing" / "Temporary"
    temporary.mkdir(parents=True, exist_ok=True)
    log = [f"Start testing: Dec 18 02:00 UTC\n"]
    print(f"Test project {build.resolve()}")
    for number, suite in enumerate(SUITES, 1):
        name = f"{suite}.Works"
        print(f"{number:>3}/{len(SUITES)} Test {'#' + str(number):>3}: {name} {'.' * (40 - len(name))}   Passed    0.10 sec")
        log.append(f"{number}/{len(SUITES)} Testing: {name}\n[ RUN      ] {name}\n[       OK ] {name} (1 ms)\n")
    print(f"\n100% tests passed, 0 tests failed out of {len(SUITES)}")
    (temporary / "LastTest.log").write_text("".join(log))
    if os.environ.get("STANDIN_CPU") == "arm64" and os.environ.get("CI"):
        # A test process killed before its clean-up: its keychain stays on the user's search list.
        world = keychains()
        folder = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / f"tallisk-test-keychain-{uuid.uuid4().hex[:6]}"
        folder.mkdir()
        path = str(folder / "test.keychain-db")
        pathlib.Path(path).write_text("keychain\n")
        world["keychains"][path] = {"password": "tallisk-test-keychain", "identities": []}
        world["list"] = [path] + world["list"]
        world["default"] = path
        save("keychains.json", world)


# ---------------------------------------------------------------------------------------------------------------
# Homebrew (docs.brew.sh, Manpage): `brew install` of formulae; `brew --prefix` is /opt/homebrew on Apple silicon
# and /usr/local on Intel.

def brew(arguments):
    if arguments == ["--prefix"]:
        print("/opt/homebrew" if CPU == "arm64" else "/usr/local")
    elif arguments[:1] == ["install"]:
        for formula in arguments[1:]:
            print(f"==> Installing {formula}\n==> Pouring {formula}--1.0.arm64_sequoia.bottle.tar.gz")
    else:
        fail(f"brew stand-in: {' '.join(arguments)} is not known")


def sysctl(arguments):
    if arguments == ["-n", "hw.ncpu"]:
        print(3 if CPU == "arm64" else 4)
    else:
        fail(f"sysctl stand-in: only -n hw.ncpu is known")


def softwareupdate(arguments):
    if "--install-rosetta" in arguments:
        save("rosetta.json", True)
        print("Install of Rosetta 2 finished successfully")
    else:
        fail("softwareupdate stand-in: only --install-rosetta is known")


def sudo(arguments):
    os.execvp(arguments[0], arguments)


def uuidgen(arguments):
    print(str(uuid.uuid4()).upper())


# curl: no network in the dry run. A GitHub source archive of a tag is made up (a folder NAME-VERSION with a
# CMakeLists.txt) and marked as a stand-in download, which the shasum stand-in then reports as not checked.
def curl(arguments):
    output = arguments[arguments.index("-o") + 1] if "-o" in arguments else None
    url = [argument for argument in arguments if argument.startswith("https://")][-1]
    match = re.fullmatch(r"https://github\.com/[^/]+/([^/]+)/archive/refs/tags/v?([^/]+)\.tar\.gz", url)
    if match is None or output is None:
        fail(f"curl: (6) Could not resolve host: {url.split('/')[2]} (the dry run has no network)", 6)
    folder = STATE / "download" / f"{match.group(1)}-{match.group(2)}"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "CMakeLists.txt").write_text("project(stand-in)\n")
    subprocess.run([real("tar"), "-czf", output, "-C", str(folder.parent), folder.name], check=True)
    downloads = load("downloads.json", [])
    downloads.append(str(pathlib.Path(output).resolve()))
    save("downloads.json", downloads)


def shasum(arguments):
    if "-c" in arguments and not [a for a in arguments if not a.startswith("-") and a != "256"]:
        downloads = load("downloads.json", [])
        status = 0
        for line in sys.stdin.read().splitlines():
            expected, name = line.split(None, 1)
            name = name.lstrip("*")
            if str(pathlib.Path(name).resolve()) in downloads:
                print(f"{name}: OK (a stand-in download: not checked)")
            elif hashlib.sha256(pathlib.Path(name).read_bytes()).hexdigest() == expected:
                print(f"{name}: OK")
            else:
                print(f"{name}: FAILED")
                status = 1
        sys.exit(status)
    os.execv(real("shasum"), ["shasum"] + arguments)


# tar(1) on macOS (bsdtar, Apple's tar man page): when creating an archive it stores each file's extended
# attributes as a "._NAME" AppleDouble entry unless COPYFILE_DISABLE is set; the files a build and a checkout
# leave carry such attributes (com.apple.provenance, quarantine), so an archive made without it ships "._" files.
def tar(arguments):
    creating = any(argument.startswith("-") and "c" in argument[1:] and not argument.startswith("--")
                   for argument in arguments[:1]) or (arguments and re.fullmatch(r"c\w*", arguments[0]))
    if creating and os.environ.get("COPYFILE_DISABLE") != "1":
        fail("tar stand-in: macOS's tar would add ._ AppleDouble entries for extended attributes here; "
             "set COPYFILE_DISABLE=1")
    os.execv(real("tar"), ["tar"] + arguments)


# npm: `npm ci` in a folder with a lock file installs the locked tools; in the dry run that is the MCPB tool's
# command, node_modules/.bin/mcpb, answered by the stand-in below.
def npm(arguments):
    if arguments[:1] != ["ci"] or not pathlib.Path("package-lock.json").is_file():
        fail(f"npm stand-in: only `npm ci` in a folder with package-lock.json is known")
    folder = pathlib.Path("node_modules/.bin")
    folder.mkdir(parents=True, exist_ok=True)
    target = folder / "mcpb"
    if not target.exists():
        target.symlink_to(pathlib.Path(sys.argv[0]).parent / "mcpb")
    print("added 1 package in 0.1s")


# mcpb (the MCP Bundle tool): `mcpb pack FOLDER OUTPUT` zips the folder, which must hold manifest.json.
def mcpb(arguments):
    if arguments[:1] != ["pack"] or len(arguments) != 3:
        fail("mcpb stand-in: only pack FOLDER OUTPUT is known")
    folder = pathlib.Path(arguments[1])
    if not (folder / "manifest.json").is_file():
        fail(f"ERROR: No manifest.json found in {folder}")
    ditto(["-c", "-k", str(folder), arguments[2]])
    print(f"Packed {arguments[2]}")


# ---------------------------------------------------------------------------------------------------------------
# gh (GitHub CLI manual): releases live in $STANDIN_SHARED/releases/TAG. `gh release create` fails when the
# release exists ("a release with the same tag name already exists"); `gh release view` fails with "release not
# found" when it does not; `upload --clobber` replaces assets; `download --pattern` fetches them. GH_TOKEN must be
# set, as in a workflow.

def gh(arguments):
    if not os.environ.get("GH_TOKEN") and not os.environ.get("GITHUB_TOKEN"):
        fail("gh: To use GitHub CLI in a GitHub Actions workflow, set the GH_TOKEN environment variable.", 4)
    if arguments[:1] != ["release"]:
        fail(f"gh stand-in: only `gh release` is known (asked: {' '.join(arguments)})")
    command, rest = arguments[1], arguments[2:]
    tag = rest[0]
    folder = SHARED / "releases" / tag
    options, files = {}, []
    iterator = iter(rest[1:])
    for argument in iterator:
        if argument in ("--title", "-t", "--notes", "-n", "--pattern", "-p", "--dir", "-D", "--repo", "-R"):
            options[argument.lstrip("-")[0] if len(argument) == 2 else argument.lstrip("-")] = next(iterator)
        elif argument.startswith("--"):
            options[argument.lstrip("-")] = True
        else:
            files.append(argument)
    if command == "view":
        if not folder.exists():
            fail("release not found", 1)
        print(json.loads((folder / "release.json").read_text())["title"])
    elif command == "create":
        if folder.exists():
            fail("HTTP 422: Validation Failed (https://api.github.com/repos/orrowfen/tallisk/releases)\n"
                 "Release.tag_name already exists", 1)
        if options.get("verify-tag"):
            tags = subprocess.run(["git", "tag", "--list", tag], cwd=SHARED / "origin.git", capture_output=True,
                                  text=True).stdout.split()
            if tag not in tags:
                fail(f"tag {tag} doesn't exist in the repo orrowfen/tallisk, aborting due to --verify-tag flag")
        upload(folder, files)
        (folder / "release.json").write_text(json.dumps({"title": options.get("title", tag),
                                                         "notes": options.get("notes", "")}))
        print(f"https://github.com/orrowfen/tallisk/releases/tag/{tag}")
    elif command == "upload":
        if not folder.exists():
            fail("release not found", 1)
        upload(folder, files, clobber=bool(options.get("clobber")))
    elif command == "edit":
        if not folder.exists():
            fail("release not found", 1)
        release = json.loads((folder / "release.json").read_text())
        release.update({key: options[key] for key in ("title", "notes") if key in options})
        (folder / "release.json").write_text(json.dumps(release))
    elif command == "download":
        if not folder.exists():
            fail("release not found", 1)
        pattern = options.get("pattern") or options.get("p", "*")
        target = pathlib.Path(options.get("dir") or options.get("D") or ".")
        target.mkdir(parents=True, exist_ok=True)
        matched = [path for path in folder.glob(pattern) if path.name != "release.json"]
        if not matched:
            fail("no assets match the file pattern", 1)
        for path in matched:
            if (target / path.name).exists() and not options.get("clobber"):
                fail(f"{target / path.name} already exists (use `--clobber` to overwrite file)")
            shutil.copy(path, target / path.name)
    else:
        fail(f"gh stand-in: release {command} is not known")


def upload(folder, files, clobber=False):
    folder.mkdir(parents=True, exist_ok=True)
    for name in files:
        path = pathlib.Path(name.split("#")[0])
        if not path.is_file():
            fail(f"{path}: no such file or directory")
        if (folder / path.name).exists() and not clobber:
            fail(f"asset under the same name already exists: [{path.name}]")
        shutil.copy(path, folder / path.name)


# ---------------------------------------------------------------------------------------------------------------
# mcp-publisher (the registry's cmd/publisher): `validate [FILE]` checks the file against the registry's current
# schema and prints "✅ server.json is valid", warning "⚠️  Deprecated schema detected" for an older $schema;
# `login dns --domain D` signs with the key from MCP_PRIVATE_KEY or --private-key-file (a key given in argv is
# refused here: every process on the runner could read it); `publish [FILE]` needs the login and a bundle the
# registry can fetch whose SHA-256 is the entry's fileSha256, and refuses a version published before with the
# registry's 400 "invalid version: cannot publish duplicate version".

CURRENT_SCHEMA = "https://static.modelcontextprotocol.io/schemas/2025-12-11/server.schema.json"


def mcp_publisher(arguments):
    command = arguments[0] if arguments else ""
    if command == "validate":
        path = pathlib.Path(arguments[1] if len(arguments) > 1 else "server.json")
        server = json.loads(path.read_text())
        if server.get("$schema") != CURRENT_SCHEMA:
            print(f"⚠️  Deprecated schema detected: {server.get('$schema')}\n\nExpected current schema: {CURRENT_SCHEMA}")
        problems = []
        for field in ("name", "description", "version"):
            if not isinstance(server.get(field), str) or not server.get(field):
                problems.append(f"[error] {field} (schema)\n   {field} is required")
        for package in server.get("packages", []):
            for field in ("registryType", "identifier", "transport"):
                if field not in package:
                    problems.append(f"[error] packages.{field} (schema)\n   {field} is required")
            if package.get("registryType") == "mcpb" and not re.fullmatch(r"[0-9a-f]{64}", package.get("fileSha256", "")):
                problems.append("[error] packages.fileSha256 (semantic)\n   mcpb packages need fileSha256")
        if problems:
            print(f"❌ Validation failed with {len(problems)} issue(s):\n")
            for number, problem in enumerate(problems, 1):
                print(f"{number}. {problem}\n")
            fail("Error: validation failed")
        print("✅ server.json is valid")
    elif command == "login":
        if "--private-key" in arguments or any(a.startswith("--private-key=") for a in arguments):
            fail("mcp-publisher stand-in: the private key is in argv, where every process on the runner can read it")
        key = os.environ.get("MCP_PRIVATE_KEY", "")
        if "--private-key-file" in arguments:
            key = pathlib.Path(arguments[arguments.index("--private-key-file") + 1]).read_text()
        if not re.fullmatch(r"[0-9a-fA-F]{64}", key.strip()):
            fail("Error: invalid hex private key format")
        (pathlib.Path.home() / ".mcp_publisher_token").write_text(json.dumps({"token": "stand-in", "method": "dns"}))
        print("Logging in with dns...\n✓ Successfully logged in")
    elif command == "publish":
        if not (pathlib.Path.home() / ".mcp_publisher_token").exists():
            fail("Error: not authenticated. Run 'mcp-publisher login <method>' first")
        path = pathlib.Path(arguments[1] if len(arguments) > 1 else "server.json")
        server = json.loads(path.read_text())
        for package in server.get("packages", []):
            match = re.fullmatch(r"https://github\.com/[^/]+/[^/]+/releases/download/([^/]+)/([^/]+)",
                                 package["identifier"])
            asset = SHARED / "releases" / match.group(1) / match.group(2) if match else None
            if asset is None or not asset.is_file():
                fail(f"Error: publish failed: the registry could not fetch {package['identifier']}")
            if hashlib.sha256(asset.read_bytes()).hexdigest() != package.get("fileSha256"):
                fail(f"Error: publish failed: the SHA-256 of {package['identifier']} is not fileSha256")
        registry = SHARED / "registry"
        registry.mkdir(exist_ok=True)
        if (registry / "server.json").exists() and json.loads((registry / "server.json").read_text()).get(
                "version") == server["version"]:
            fail('Error: publish failed: server returned status 400: {"errors":[{"message":"invalid version: '
                 'cannot publish duplicate version"}]}')
        shutil.copy(path, registry / "server.json")
        print(f"Publishing to https://registry.modelcontextprotocol.io...\n✓ Successfully published\n"
              f"✓ Server {server['name']} version {server['version']}")
    else:
        fail(f"mcp-publisher stand-in: {command} is not known")


COMMANDS = {
    "arch": arch, "brew": brew, "cmake": cmake, "codesign": codesign, "ctest": ctest, "curl": curl,
    "ditto": ditto, "gh": gh, "lipo": lipo, "mcp-publisher": mcp_publisher, "mcpb": mcpb, "npm": npm,
    "otool": otool, "security": security, "shasum": shasum, "softwareupdate": softwareupdate, "sudo": sudo,
    "sysctl": sysctl, "tar": tar, "uuidgen": uuidgen, "vtool": vtool, "xcrun": xcrun,
}

if __name__ == "__main__":
    name = pathlib.Path(sys.argv[0]).name
    if name not in COMMANDS:
        fail(f"standins.py: called as {name}, which is not a stand-in")
    COMMANDS[name](sys.argv[1:])
