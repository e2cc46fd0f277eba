# bash completion for quillmere-tui: its options, recordings after --replay, folders after
# --record, and the protocol and log-level words.
_quillmere_tui() {
  local cur prev
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  case "$prev" in
    --replay)
      if declare -F _filedir >/dev/null; then _filedir qmrec; else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur"); fi
      return ;;
    --record)
      if declare -F _filedir >/dev/null; then _filedir -d; else
        mapfile -t COMPREPLY < <(compgen -d -- "$cur"); fi
      return ;;
    --log-file)
      if declare -F _filedir >/dev/null; then _filedir; else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur"); fi
      return ;;
    --protocol)
      mapfile -t COMPREPLY < <(compgen -W "ws quic direct" -- "$cur")
      return ;;
    --log-level)
      mapfile -t COMPREPLY < <(compgen -W "trace debug info warn error" -- "$cur")
      return ;;
    --host|--port|--client-id|--ibkr-rows|--depth|--luld-ws-url|--remote|--api-key|--quic-url|--replay-speed|--big-trade|--alert)
      return ;;
  esac
  if [[ "$cur" == -* ]]; then
    local options="-h --help --host --port --client-id --ibkr-rows --depth --luld-ws-url
      --luld-enabled --chart --remote --api-key --direct --quic-url --protocol --log-level
      --log-file --record --replay --replay-speed --health --heatmap --big-trade --alert
      --no-bell --version"
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  fi
}
complete -F _quillmere_tui quillmere-tui
