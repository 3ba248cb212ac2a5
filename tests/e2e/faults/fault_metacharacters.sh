# Outside values with shell and XML metacharacters: a result name and a
# client data directory (so every slot path) full of quotes, blanks, $(...),
# backticks, ';', '&', '<' and '>', and a "(0x1)" that every state query
# echoes in the VM's description. Every command reaches the tool with the
# value as one literal argument, nothing is run by a shell, init_data.xml
# keeps the value, the echoed text is not taken for a result code, and the
# task runs to its end. A line of vbox_replay.txt run by sh hands the tool
# the same arguments again.
# timeout: 90
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_metacharacters
use_fixture basic
mark=$T/pwned
evil="r\"'\$(touch $mark)\`touch $mark\`;touch $mark&<b>&amp;</b> \$HOME (0x1)"
DATA="$T/data dir \"q\" 'q' \$(touch $mark) \`touch $mark\` ; & <x>"
SLOT=$DATA/slots/0

run_task 80 --result_name "$evil"

check_status 0
check_summary outcome finished
check_absent "$mark"
check_invoked modifyvm "$(vm_name)" --description "$evil"
check_invoked storageattach "$(vm_name)" --storagectl "Hard Disk Controller" --port 0 --device 0 --type hdd \
    --setuuid "" --medium "$SLOT/vm_image.vdi"
check_invoked sharedfolder add "$(vm_name)" --name shared --hostpath "$SLOT/shared"
check_invoked createvm --name "$(vm_name)" --basefolder "$SLOT" --ostype Linux26_64 --register
check_vm_gone
grep -F -- "'--description'" "$SLOT/vbox_replay.txt" | head -n 1 >"$T/replay_one.sh"
(cd "$T" && sh replay_one.sh >/dev/null 2>&1)
check_eq "calls with the description after the replay" "$(invocation_count modifyvm "$(vm_name)" --description "$evil")" 2
check_absent "$mark"
finish
