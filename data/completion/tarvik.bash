# bash completion for tarvik
# Names are offered whole (spaces and all, one per line of compgen's output);
# operands are JPEG and TVK files and folders, by suffix in any case.
_tarvik_names() {
    # $1: compgen action (-f files, -d folders); $2: the word so far.
    local IFS=$'\n'
    COMPREPLY=($(compgen "$1" -- "$2"))
}

_tarvik_operands() {
    local cur=$1 IFS=$'\n' name
    local -a found=()
    while IFS= read -r name; do
        [[ -n $name ]] || continue
        if [[ -d $name ]]; then
            found+=("$name")
        else
            case ${name,,} in
                *.jpg|*.jpeg|*.jpe|*.jfif|*.tvk) found+=("$name") ;;
            esac
        fi
    done < <(compgen -f -- "$cur")
    COMPREPLY=("${found[@]}")
}

_tarvik() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    compopt -o filenames 2>/dev/null
    case $prev in
        -o|--output|--files-from)
            _tarvik_names -f "$cur"
            return ;;
        --output-dir)
            _tarvik_names -d "$cur"
            return ;;
        -j|--jobs)
            compopt +o filenames 2>/dev/null
            COMPREPLY=($(compgen -W "$(seq 1 "$(nproc 2>/dev/null || echo 4)")" -- "$cur"))
            return ;;
    esac
    if [[ $cur == -* ]]; then
        compopt +o filenames 2>/dev/null
        COMPREPLY=($(compgen -W "-z --compress -d --decompress -t --test -l --list -c --stdout
            -o --output --output-dir --files-from -0 --null -j --jobs --verify --check --no-check
            --rm -k --keep --clean-temp --skip-existing -w --ignore-warnings -m --discard-metadata
            -f --force -q --quiet -v --verbose -V --version -h --help" -- "$cur"))
        return
    fi
    _tarvik_operands "$cur"
}
complete -F _tarvik tarvik
