// Replaced by the nghttp2 bridge.
