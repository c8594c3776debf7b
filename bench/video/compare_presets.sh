#!/usr/bin/env bash
# CPU per frame and quality of the host's H.264 encoder next to the ffmpeg CLI's libx264 at its
# ultrafast, superfast and veryfast presets (-tune zerolatency), for each stream profile, on the
# same moving screen content at the profile's bit rate. Quality is FFmpeg's own PSNR and SSIM
# filters against the source converted as the encoders convert it (BT.709, video range).
#
#   bench/video/compare_presets.sh BUILD_DIR [CPUS]      e.g. build/presets 3-7
#
# Needs the ffmpeg CLI. CPU is the whole process's (ffmpeg's -benchmark utime+stime; the
# encoder_profiles tool's getrusage), every thread, divided by the frames; both include the
# BGRA to YUV conversion. Output: one line per profile and encoder.
set -euo pipefail
build=${1:?build dir}
cpus=${2:-3-7}
tool=$build/bench/video/encoder_profiles
work=$(mktemp -d /tmp/compare_presets.XXXXXX)
trap 'rm -rf "$work"' EXIT

# name width height fps bitrate frames
profiles=(
  "low-latency 1280 720 60 4000000 240"
  "auto-top 1920 1080 60 8000000 180"
  "balanced 1920 1080 30 5000000 180"
  "auto-lowest 1280 720 30 2000000 180"
  "quality 2560 1600 30 20000000 90"
)

quality() {  # stream width height fps -> "psnr ssim"
  ffmpeg -hide_banner -nostats -framerate "$4" -i "$1" -f rawvideo -pix_fmt bgra -s "$2x$3" -framerate "$4" \
    -i "$work/frames.bgra" -lavfi "[0:v]format=yuv420p,setpts=N/($4*TB),split[d1][d2];[1:v]scale=out_color_matrix=bt709:out_range=tv,format=yuv420p,setpts=N/($4*TB),split[r1][r2];[d1][r1]psnr;[d2][r2]ssim" \
    -f null - 2>&1 | awk '/PSNR y:/ {for (i = 1; i <= NF; i++) if ($i ~ /^average:/) {split($i, a, ":"); p = a[2]}}
                         /SSIM Y:/ {for (i = 1; i <= NF; i++) if ($i ~ /^All:/) {split($i, a, ":"); s = a[2]}}
                         END {printf "%s %s", p, s}'
}

printf '%-12s %-10s %8s %10s %9s %8s %8s\n' profile encoder size cpu_ms/f kbit/f psnr_dB ssim
for line in "${profiles[@]}"; do
  read -r name w h fps rate n <<<"$line"
  "$tool" frames "$w" "$h" "$n" >"$work/frames.bgra"
  for preset in ultrafast superfast veryfast; do
    bench=$(taskset -c "$cpus" ffmpeg -hide_banner -nostats -benchmark -f rawvideo -pix_fmt bgra -s "${w}x$h" \
      -framerate "$fps" -i "$work/frames.bgra" -vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p \
      -c:v libx264 -preset "$preset" -tune zerolatency -b:v "$rate" -maxrate "$rate" -bufsize $((rate / 2)) \
      -x264-params keyint=infinite:scenecut=0 -y -f h264 "$work/out.h264" 2>&1 | grep '^bench:')
    cpu=$(awk -v n="$n" '{for (i = 1; i <= NF; i++) {split($i, a, "="); if (a[1] == "utime" || a[1] == "stime") t += a[2] + 0}} END {printf "%.2f", t * 1000 / n}' <<<"$bench")
    kbit=$(stat -c %s "$work/out.h264" | awk -v n="$n" '{printf "%.1f", $1 * 8 / 1000 / n}')
    printf '%-12s %-10s %8s %10s %9s %8s %8s\n' "$name" "ffmpeg-$preset" "${w}x$h" "$cpu" "$kbit" $(quality "$work/out.h264" "$w" "$h" "$fps")
  done
  ours=$(taskset -c "$cpus" "$tool" encode "$w" "$h" "$fps" "$rate" "$n" h264 "$work/ours.h264")
  cpu=$(sed -E 's/.*cpu_ms_per_frame=([0-9.]+).*/\1/' <<<"$ours")
  kbit=$(stat -c %s "$work/ours.h264" | awk -v n="$n" '{printf "%.1f", $1 * 8 / 1000 / n}')
  printf '%-12s %-10s %8s %10s %9s %8s %8s\n' "$name" "ours" "${w}x$h" "$cpu" "$kbit" $(quality "$work/ours.h264" "$w" "$h" "$fps")
done
