# restart_in_guru_meditation with a banked checkpoint: the stuck VM is
# powered off, then restored from its snapshot.
# timeout: 150
export GURU_SCENARIO=restart_in_guru_meditation_checkpoint GURU_CHECKPOINT=1
source "$E2E_DIR/scenarios/restart_in_guru_meditation.sh"
