"""Scores the transcripts that run.sh collected and writes the body of its section of BENCHMARKS.md, which
run.sh puts in place with bench/sections.sh.

    python3 report.py WORK SENTENCES BODY.md

WORK holds results.json (one object a line: engine, model, voice, seconds transcribing, startup (seconds
starting), audio_seconds, text; or engine, model, voice, error),
installs.json (one object a line: engine, megabytes, seconds, note) and head.txt (the cores it was measured on).
Word error rate: words after lower-casing and removing punctuation, edit distance over the reference's
word count.
"""
import json
import re
import sys

# The word error rates the recorder's engine is to reach: (model, voice, at most).
AIMS = [("base", "piper", 10), ("tiny", "piper", 15), ("base", "espeak", 20)]
ENGINE = "faster-whisper (int8)"


def words(text):
    return re.sub(r"[^\w\s']|(?<!\w)'|'(?!\w)", " ", text.lower()).split()


def word_error_rate(reference, hypothesis):
    previous = list(range(len(hypothesis) + 1))
    for i, r in enumerate(reference, 1):
        current = [i]
        for j, h in enumerate(hypothesis, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (r != h)))
        previous = current
    return previous[-1] / max(1, len(reference))


def lines(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def main():
    work, sentences, body = sys.argv[1:4]
    reference = words(open(sentences).read())
    out = ["## Speech engines for transcripts", "", open(f"{work}/head.txt").read().strip(), ""]
    out += ["Engines that run Whisper-family models on the CPU, on the same speech: the 20 sentences of "
            "`bench/transcripts/sentences.txt`, each said by a voice with 0.8 s of silence between, as one "
            "side's PCM (s16le, 16 kHz, mono), 2 threads pinned to 2 cores (`taskset -c 0,1`) unless the row says "
            "otherwise. Real-time "
            "factor: the time transcribing over the audio's length (below 1 is faster than the call); the "
            "start (interpreter, engine, model loaded from disk) apart: the transcriber's is timed on no "
            "input, and is paid once per side and call. Word error rate: after lower-casing and removing punctuation. "
            "Written by `bench/transcripts/run.sh`.", ""]
    out += ["| engine | model | voice | real-time factor | start | word error rate |",
            "|---|---|---|---|---|---|"]
    rates = {}
    for r in lines(f"{work}/results.json"):
        if "error" in r:
            out.append(f"| {r['engine']} | {r['model']} | {r['voice']} | – | – | {r['error']} |")
            continue
        wer = word_error_rate(reference, words(r["text"]))
        if r["engine"] == ENGINE:
            rates[(r["model"], r["voice"])] = 100 * wer
        out.append(f"| {r['engine']} | {r['model']} | {r['voice']} | {r['seconds'] / r['audio_seconds']:.3f} "
                   f"| {r['startup']:.1f} s | {100 * wer:.1f} % |")
    out += ["", "| engine | installed (venv, MB) | install time | model from the hub |", "|---|---|---|---|"]
    for i in lines(f"{work}/installs.json"):
        seconds = f"{i['seconds']:.0f} s" if i.get("seconds") is not None else "–"
        out.append(f"| {i['engine']} | {i['megabytes']} | {seconds} | {i['note']} |")
    out += ["", open(f"{work}/choice.md").read().strip()]
    out.append("")
    for model, voice, most in AIMS:
        rate = rates.get((model, voice))
        figure, verdict = ("–", "not measured") if rate is None else (f"{rate:.1f} %", "met" if rate <= most else "missed")
        out.append(f"- Aim: {ENGINE}, {model} model, {voice} voice, word error rate at most {most} %: {figure} — {verdict}")
    with open(body, "w") as f:
        f.write("\n".join(out) + "\n")
    print("\n".join(out))


if __name__ == "__main__":
    main()
