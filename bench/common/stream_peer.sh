# Sourced by the streaming benchmarks: one local peer taking both the WebSocket preview and the
# HLS PUTs on one port. Needs $tmp, $peers and the pids array; sets stream_url. The peer's
# standard input stays open on fd 5 until the script ends.
start_stream_peer() {
  mkfifo "$tmp/peer.in"
  python3 "$peers/websocket_peer.py" --record "$tmp/peer.jsonl" <"$tmp/peer.in" >"$tmp/peer.out" 2>/dev/null &
  pids+=($!)
  exec 5>"$tmp/peer.in"
  until grep -q '^port' "$tmp/peer.out" 2>/dev/null; do sleep 0.1; done
  stream_url="ws://127.0.0.1:$(awk '/^port/{print $2}' "$tmp/peer.out")/live"
}
