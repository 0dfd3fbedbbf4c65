"""Generated pads: N texts of about 4 KiB, deterministic from a seed.

Version 0 is every pad's first content; version 1 alters a fraction of them and
leaves the rest byte for byte as they were. The same seed, N and fraction give
the same bytes on every machine.
"""

import os
import random

PAD_BYTES = 4096
# Pads read like prose, so gzip does to them what it does to real pads.
_SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa", "do",
              "fe", "gu", "hi", "ja", "be", "co", "wi", "xu", "ya", "an", "er"]


def pad_name(i):
    return f"pad{i:05d}"


def _vocabulary(seed):
    rng = random.Random(f"{seed}:vocabulary")
    words = set()
    while len(words) < 2000:
        words.add("".join(rng.choices(_SYLLABLES, k=rng.randint(1, 4))))
    return sorted(words)


def _text(rng, words, title, size):
    lines = [f"Notes of {title}", ""]
    length = sum(len(line) + 1 for line in lines)
    while length < size:
        line = " ".join(rng.choices(words, k=rng.randint(6, 14))).capitalize() + "."
        lines.append(line)
        length += len(line) + 1
    return ("\n".join(lines) + "\n").encode()


def _alter(rng, words, text):
    """The same pad after an edit: one line rewritten, one line added."""
    lines = text.decode().split("\n")
    at = rng.randrange(2, len(lines) - 1)
    lines[at] = "Edited: " + " ".join(rng.choices(words, k=8)) + "."
    lines.insert(rng.randrange(2, len(lines)), " ".join(rng.choices(words, k=5)) + ".")
    return "\n".join(lines).encode()


def changed_pads(seed, n, fraction):
    """The indices of the pads that version 1 alters."""
    count = round(n * fraction)
    if fraction > 0:
        count = max(count, 1)
    return sorted(random.Random(f"{seed}:changed:{n}").sample(range(n), min(count, n)))


def write_versions(seed, n, fraction, v0_dir, v1_dir):
    """Writes NAME.txt for every pad into v0_dir and v1_dir; returns the
    names of the pads whose content differs between the two."""
    words = _vocabulary(seed)
    changed = set(changed_pads(seed, n, fraction))
    os.makedirs(v0_dir, exist_ok=True)
    os.makedirs(v1_dir, exist_ok=True)
    names = []
    for i in range(n):
        name = pad_name(i)
        rng = random.Random(f"{seed}:pad:{i}")
        v0 = _text(rng, words, name, PAD_BYTES)
        v1 = _alter(rng, words, v0) if i in changed else v0
        for folder, body in ((v0_dir, v0), (v1_dir, v1)):
            with open(os.path.join(folder, name + ".txt"), "wb") as f:
                f.write(body)
        if i in changed:
            names.append(name)
    return names


def write_next_version(seed, n, fraction, generation, from_dir, to_dir):
    """Writes version generation (2 or later) into to_dir: version
    generation - 1 from from_dir with another share of the pads altered,
    each chosen by its own draw; the others hard links to the files before.
    Returns the names of the pads altered."""
    words = _vocabulary(seed)
    changed = set(changed_pads(f"{seed}:generation:{generation}", n, fraction))
    os.makedirs(to_dir, exist_ok=True)
    names = []
    for i in range(n):
        name = pad_name(i) + ".txt"
        source, target = os.path.join(from_dir, name), os.path.join(to_dir, name)
        if i not in changed:
            os.link(source, target)
            continue
        with open(source, "rb") as f:
            body = f.read()
        with open(target, "wb") as f:
            f.write(_alter(random.Random(f"{seed}:pad:{i}:generation:{generation}"), words, body))
        names.append(pad_name(i))
    return names

