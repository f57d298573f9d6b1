# bash completion for kestrane
_kestrane() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    -c|--config)
      COMPREPLY=($(compgen -f -X '!*.@(yaml|yml)' -- "$cur") $(compgen -d -- "$cur"))
      return
      ;;
    -l|--log-level)
      COMPREPLY=($(compgen -W 'trace debug info warn error off' -- "$cur"))
      return
      ;;
  esac
  COMPREPLY=($(compgen -W '-c --config -l --log-level --check-config -h --help -V --version' -- "$cur"))
}
complete -o filenames -F _kestrane kestrane
