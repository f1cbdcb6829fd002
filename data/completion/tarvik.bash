# bash completion for tarvik
_tarvik() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        -o|--output|--files-from)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --output-dir)
            COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
        -j|--jobs)
            COMPREPLY=($(compgen -W "$(seq 1 "$(nproc 2>/dev/null || echo 4)")" -- "$cur"))
            return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-z --compress -d --decompress -t --test -l --list -c --stdout
            -o --output --output-dir --files-from -0 --null -j --jobs --verify --check --rm
            --skip-existing -w --ignore-warnings -m --discard-metadata -f --force -q --quiet
            -v --verbose -V --version -h --help" -- "$cur"))
        return
    fi
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -F _tarvik tarvik
