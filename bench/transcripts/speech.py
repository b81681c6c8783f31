"""Makes one side's speech of known sentences: each sentence said by a voice, 0.8 s of silence between,
as raw PCM s16le 16 kHz mono, the format the recorder gives the transcriber.

    python speech.py piper|espeak SENTENCES OUT.raw

piper (en_US-ljspeech-medium from rhasspy/piper-voices on the model hub) needs the piper-tts package;
espeak is Debian's espeak-ng -v en-us. Both are resampled with sox.
"""
import os
import subprocess
import sys
import tempfile

PAUSE_SECONDS = 0.8
VOICE = "en/en_US/ljspeech/medium/en_US-ljspeech-medium"


def say(voice, sentence, wav):
    if voice == "piper":
        import huggingface_hub
        model = huggingface_hub.hf_hub_download("rhasspy/piper-voices", VOICE + ".onnx")
        huggingface_hub.hf_hub_download("rhasspy/piper-voices", VOICE + ".onnx.json")
        piper = os.path.join(os.path.dirname(sys.executable), "piper")
        subprocess.run([piper, "-m", model, "-f", wav], input=sentence.encode(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        subprocess.run(["espeak-ng", "-v", "en-us", "-w", wav, sentence], check=True)


def main():
    voice, sentences, out = sys.argv[1:4]
    lines = [line.strip() for line in open(sentences) if line.strip()]
    pause = b"\0\0" * int(PAUSE_SECONDS * 16000)
    with tempfile.TemporaryDirectory() as work, open(out, "wb") as pcm:
        pcm.write(pause)
        for i, line in enumerate(lines):
            wav = os.path.join(work, f"{i}.wav")
            say(voice, line, wav)
            pcm.write(subprocess.run(["sox", "-V1", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed",
                                      "-t", "raw", "-"], check=True, capture_output=True).stdout)
            pcm.write(pause)


if __name__ == "__main__":
    main()
