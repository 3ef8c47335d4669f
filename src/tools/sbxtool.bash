# Bash completion for sbxtool: its commands, their options, and .sbx, .wav
# and the other sound files where a command takes them.
_sbxtool() {
  local cur prev words cword
  _init_completion || return

  local commands="new add list info extract edit delete recall pack verify salvage compress expand catalog find"
  if ((cword == 1)); then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi

  local command=${words[1]}
  case $prev in
    --description | --keywords | --jobs | --threads | --longer | --shorter | --limit)
      return
      ;;
    --all)
      [[ $command == extract ]] && _filedir -d
      return
      ;;
    --channels)
      [[ $command == find ]] && COMPREPLY=($(compgen -W "1 2 4 6 8" -- "$cur")) && return
      COMPREPLY=($(compgen -W "0 1 2 4 6 8" -- "$cur"))
      return
      ;;
    --bits)
      COMPREPLY=($(compgen -W "0 8 16 24 32" -- "$cur"))
      return
      ;;
    --rate)
      COMPREPLY=($(compgen -W "0 8000 11025 16000 22050 32000 44100 48000 88200 96000" -- "$cur"))
      return
      ;;
    --format)
      COMPREPLY=($(compgen -W "wav flac" -- "$cur"))
      return
      ;;
  esac

  if [[ $cur == -* ]]; then
    case $command in
      add) COMPREPLY=($(compgen -W "--description --keywords --jobs --help" -- "$cur")) ;;
      list) COMPREPLY=($(compgen -W "--json --loudness --all --channels --bits --rate --keywords --help" -- "$cur")) ;;
      info) COMPREPLY=($(compgen -W "--json --help" -- "$cur")) ;;
      edit) COMPREPLY=($(compgen -W "--description --keywords --from-file-tags --help" -- "$cur")) ;;
      extract) COMPREPLY=($(compgen -W "--all --format --jobs --threads --help" -- "$cur")) ;;
      verify) COMPREPLY=($(compgen -W "--threads --help" -- "$cur")) ;;
      find)
        COMPREPLY=($(compgen -W "--channels --bits --rate --longer --shorter --limit --json --duplicates --help" \
          -- "$cur"))
        ;;
      *) COMPREPLY=($(compgen -W "--help" -- "$cur")) ;;
    esac
    return
  fi

  # Which argument of the command this is, options and their values aside.
  local i n=0
  for ((i = 2; i < cword; i++)); do
    case ${words[i]} in
      --description | --keywords | --jobs | --threads | --channels | --bits | --rate | --format | --longer | --shorter | --limit)
        ((i++))
        ;;
      --all) [[ $command == extract ]] && ((i++)) ;;
      -*) ;;
      *) ((n++)) ;;
    esac
  done

  case $command in
    new | list | recall | pack | verify)
      ((n == 0)) && _filedir '@(sbx|SBX)'
      ;;
    add)
      if ((n == 0)); then
        _filedir '@(sbx|SBX)'
      else
        _filedir '@(wav|WAV|flac|FLAC|ogg|OGG|oga|OGA|opus|OPUS|mp3|MP3|aif|AIF|aiff|AIFF|aifc|AIFC|w64|W64|rf64|RF64)'
      fi
      ;;
    extract)
      case $n in
        0) _filedir '@(sbx|SBX)' ;;
        2)
          _filedir '@(wav|WAV|flac|FLAC)'
          [[ -z $cur || $cur == - ]] && COMPREPLY+=(-) # standard output
          ;;
      esac
      ;;
    info | edit | delete)
      ((n == 0)) && _filedir '@(sbx|SBX)'
      ;;
    salvage)
      ((n <= 1)) && _filedir '@(sbx|SBX)'
      ;;
    catalog)
      if ((n == 0)); then
        COMPREPLY=($(compgen -W "add remove list scan" -- "$cur"))
      elif [[ ${words[2]} == add || ${words[2]} == remove ]]; then
        _filedir -d
      fi
      ;;
    compress | expand)
      ((n <= 1)) && _filedir
      ((n == 1)) && [[ -z $cur || $cur == - ]] && COMPREPLY+=(-) # standard output
      ;;
  esac
} && complete -F _sbxtool sbxtool
