# Sourced by the recording benchmarks.
# "frames distinct": frames in the file, and how many differ from every other one. On changing
# content the second is what was really captured: a recorder that falls behind repeats frames to
# keep its frame rate, which also makes its encoding cheaper.
frames_of() {
  echo "$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$1")" \
    "$(ffmpeg -v error -nostdin -i "$1" -map 0:v -f framemd5 - | grep -v '^#' | awk -F, '{print $6}' | sort -u | wc -l)"
}
