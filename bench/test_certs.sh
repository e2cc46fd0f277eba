# Sourced by the bench scripts: test_certs DIR makes a throwaway CA (DIR/ca.pem) and a leaf
# certificate for localhost and 127.0.0.1 signed by it (DIR/leaf.pem, DIR/leaf.key), valid for a
# day, for the simulator's QUIC relay.
test_certs() {
  local dir=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=bench CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
    -keyout "$dir/leaf.key" -out "$dir/leaf.csr" 2>/dev/null
  echo "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$dir/leaf.ext"
  openssl x509 -req -in "$dir/leaf.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -set_serial 1 \
    -days 1 -extfile "$dir/leaf.ext" -out "$dir/leaf.pem" 2>/dev/null
}
