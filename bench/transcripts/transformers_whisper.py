"""Transcribes raw PCM (s16le 16 kHz mono) with Whisper in transformers (torch, the reference
implementation), in 30 s windows; prints the seconds it took to load the model and to transcribe, then the text.

    python transformers_whisper.py openai/whisper-<size> THREADS IN.raw
"""
import sys
import time

started = time.monotonic()  # the start counts the imports, as the transcriber's does

import numpy as np  # noqa: E402
import torch  # noqa: E402
from transformers import pipeline  # noqa: E402


def main():
    model, threads, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    torch.set_num_threads(threads)
    audio = np.fromfile(path, dtype="<i2").astype(np.float32) / 32768.0
    recognise = pipeline("automatic-speech-recognition", model=model, device="cpu", chunk_length_s=30)
    loaded = time.monotonic()
    result = recognise(audio, generate_kwargs={"language": "en", "task": "transcribe", "num_beams": 5})
    print(f"{loaded - started:.2f} {time.monotonic() - loaded:.2f}")
    print(result["text"])


if __name__ == "__main__":
    main()
