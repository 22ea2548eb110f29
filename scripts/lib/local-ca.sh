# shellcheck shell=bash
# A local certificate authority for the HTTPS servers on loopback. Sourced, not run.

# make_local_ca FOLDER DAYS CA_NAME SERVER: writes into FOLDER a CA named CA_NAME (ca.pem, ca.key)
# and a certificate for localhost and 127.0.0.1 signed by it (SERVER.pem, SERVER.key), both valid
# for DAYS days. A launcher built with SKARNWOLD_CA_BUNDLE=FOLDER/ca.pem trusts the server; checks
# stay on. Prints nothing; a failure of openssl fails the call.
make_local_ca() {
  local folder=$1 days=$2 name=$3 server=$4
  {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$folder/ca.key" -out "$folder/ca.pem" -days "$days" -subj "/CN=$name" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" &&
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$folder/$server.key" -out "$folder/$server.csr" -subj "/CN=localhost" &&
      printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
        "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,IP:127.0.0.1" \
        >"$folder/$server.ext" &&
      openssl x509 -req -in "$folder/$server.csr" -CA "$folder/ca.pem" -CAkey "$folder/ca.key" \
        -CAcreateserial -out "$folder/$server.pem" -days "$days" -extfile "$folder/$server.ext"
  } >/dev/null 2>&1
}
