; Master-boot-record code for sector 0 of a QUIB disk image (the code area, bytes 0..445).
;
; Moves itself from 0x7C00 to 0x0600, looks for the partition entry that is marked active
; (0x80) and has type 0x18, loads that partition's first sector (its volume boot record) to
; 0x7C00 with the INT 13h extended read, checks the record's signature 0x1818 and jumps to it
; with the boot drive in DL and DS:SI on the partition entry. Any failure is reported on the
; serial port COM1 and the machine halts.
;
; Assemble: nasm -f bin -I tests/boot/ -o mbr.bin mbr.asm   (the installer takes bytes 0..445 only)

bits 16
org 0x0600

RELOCATED      equ 0x0600
LOADED         equ 0x7C00
PART_TABLE     equ RELOCATED + 446
VBR_SIGNATURE  equ LOADED + 510
COM1           equ 0x3F8

start:
    cli
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, LOADED
    sti
    cld
    mov si, LOADED                ; copy the whole sector (code and partition table)
    mov di, RELOCATED
    mov cx, 256
    rep movsw
    jmp 0:relocated

relocated:
    mov [boot_drive], dl
    call serial_init

    mov si, PART_TABLE
    mov cx, 4
.scan:
    cmp byte [si], 0x80           ; active_falg
    jne .next
    cmp byte [si + 4], 0x18       ; partition_type
    je found
.next:
    add si, 16
    loop .scan
    mov si, msg_no_partition
    jmp fail

found:
    mov [entry], si
    mov eax, [si + 8]             ; LBA_abs_first_sector
    mov [dap_lba], eax

    mov ah, 0x41                  ; are the INT 13h extensions there?
    mov bx, 0x55AA
    mov dl, [boot_drive]
    int 0x13
    jc .no_extensions
    cmp bx, 0xAA55
    je .read
.no_extensions:
    mov si, msg_no_extensions
    jmp fail

.read:
    mov ah, 0x42
    mov dl, [boot_drive]
    mov si, dap
    int 0x13
    jc .read_error
    cmp word [VBR_SIGNATURE], 0x1818
    jne .no_vbr
    mov dl, [boot_drive]
    mov si, [entry]
    jmp 0:LOADED
.read_error:
    mov si, msg_read_error
    jmp fail
.no_vbr:
    mov si, msg_no_vbr
    ; falls through

; Prints the NUL-terminated text at DS:SI and a line end on COM1, then halts for good.
fail:
    call serial_print
halt:
    cli
    hlt
    jmp halt

%include "serial.inc"

msg_no_partition:  db "MBR: no active partition of type 0x18", 13, 10, 0
msg_no_extensions: db "MBR: no INT 13h extensions", 13, 10, 0
msg_read_error:    db "MBR: cannot read the volume boot record", 13, 10, 0
msg_no_vbr:        db "MBR: no volume boot record (signature 0x1818 missing)", 13, 10, 0

align 4
dap:                              ; disk address packet for INT 13h AH=42h
    db 16, 0
    dw 1                          ; one sector
    dw LOADED, 0                  ; to 0000:7C00
dap_lba:
    dq 0

boot_drive: db 0
entry:      dw 0

%if ($ - $$) > 446
%error "MBR code is larger than the 446-byte code area"
%endif
times 446 - ($ - $$) db 0
