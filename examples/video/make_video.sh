#!/usr/bin/env bash
# Makes the two clips of the video example with ffmpeg's own sources: a grey square that turns
# red (or blue) at video frame 25 of 50 (25 frames a second), with a beep from that frame on.
# Run it in this folder; the clips are committed, so this is only needed to change them.
set -euo pipefail
for colour in red blue; do
  ffmpeg -nostdin -y -loglevel error \
    -f lavfi -i "color=c=gray:size=320x240:rate=25:duration=1" \
    -f lavfi -i "color=c=$colour:size=320x240:rate=25:duration=1" \
    -f lavfi -i "aevalsrc='if(between(t,1,1.2),0.3*sin(2*PI*880*t),0)':s=22050:d=2" \
    -filter_complex "[0:v][1:v]concat=n=2:v=1:a=0[v]" -map "[v]" -map 2:a \
    -c:v mpeg4 -q:v 8 -g 25 -c:a aac -b:a 32k "$colour.mp4"
done
