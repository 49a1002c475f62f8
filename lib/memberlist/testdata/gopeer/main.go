// A Go memberlist peer driven over standard input and output, for the interop tests of
// lib/memberlist. One command per input line; replies and events are single output lines.
//
//	members                 -> MEMBERS name=host:port=metahex ...
//	join addr[,addr...]     -> JOINED n | JOINERR text
//	send name hex           -> SENT | SENDERR text        (reliable, over TCP)
//	besteffort name hex     -> SENT | SENDERR text        (one UDP packet)
//	meta hex                -> UPDATED | UPDATEERR text   (new metadata, then UpdateNode)
//	leave                   -> LEFT | LEAVEERR text
//	shutdown                -> BYE, then the process ends
//
// Events: EVENT JOIN name host:port metahex, EVENT LEAVE name, EVENT UPDATE name metahex,
// MSG hex, MERGE join|push hex. Empty byte strings are written as "-".
//
// With -vectors it prints reference encodings instead (VEC, LZW, ENC lines) and exits.
package main

import (
	"bufio"
	"bytes"
	"compress/lzw"
	"crypto/aes"
	"crypto/cipher"
	"encoding/base64"
	"encoding/hex"
	"flag"
	"fmt"
	"io/ioutil"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/go-msgpack/codec"
	"github.com/hashicorp/memberlist"
)

var outMu sync.Mutex

func say(format string, args ...interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Fprintf(os.Stdout, format+"\n", args...)
}

func hx(b []byte) string {
	if len(b) == 0 {
		return "-"
	}
	return hex.EncodeToString(b)
}

func unhx(s string) []byte {
	if s == "-" {
		return nil
	}
	b, err := hex.DecodeString(s)
	if err != nil {
		say("BADHEX %v", err)
		return nil
	}
	return b
}

func oneLine(err error) string {
	return strings.ReplaceAll(strings.ReplaceAll(err.Error(), "\n", " "), "\t", " ")
}

type delegate struct {
	mu        sync.Mutex
	meta      []byte
	joinState []byte
	pushState []byte
}

func (d *delegate) NodeMeta(limit int) []byte {
	d.mu.Lock()
	defer d.mu.Unlock()
	return d.meta
}

func (d *delegate) NotifyMsg(b []byte) { say("MSG %s", hx(b)) }

func (d *delegate) GetBroadcasts(overhead, limit int) [][]byte { return nil }

func (d *delegate) LocalState(join bool) []byte {
	if join {
		return d.joinState
	}
	return d.pushState
}

func (d *delegate) MergeRemoteState(buf []byte, join bool) {
	kind := "push"
	if join {
		kind = "join"
	}
	say("MERGE %s %s", kind, hx(buf))
}

type events struct{}

func (events) NotifyJoin(n *memberlist.Node) {
	say("EVENT JOIN %s %s %s", n.Name, n.Address(), hx(n.Meta))
}
func (events) NotifyLeave(n *memberlist.Node)  { say("EVENT LEAVE %s", n.Name) }
func (events) NotifyUpdate(n *memberlist.Node) { say("EVENT UPDATE %s %s", n.Name, hx(n.Meta)) }

func main() {
	name := flag.String("name", "gopeer", "node name")
	bind := flag.String("bind", "127.0.0.1", "bind address")
	port := flag.Int("port", 0, "bind port (0: any)")
	key := flag.String("key", "", "base64 secret key")
	profile := flag.String("profile", "local", "local or lan")
	meta := flag.String("meta", "-", "metadata, hex")
	joinState := flag.String("state", "", "state handed out at joins")
	stateFile := flag.String("statefile", "", "file whose content is handed out at joins")
	pushState := flag.String("pushstate", "", "state handed out in periodic exchanges")
	pushPull := flag.Duration("pushpull", 0, "push/pull interval (0: the profile's)")
	vectors := flag.Bool("vectors", false, "print reference encodings and exit")
	flag.Parse()

	if *vectors {
		printVectors()
		return
	}

	var c *memberlist.Config
	if *profile == "lan" {
		c = memberlist.DefaultLANConfig()
	} else {
		c = memberlist.DefaultLocalConfig()
	}
	c.Name = *name
	c.BindAddr = *bind
	c.BindPort = *port
	c.AdvertiseAddr = *bind
	c.LogOutput = ioutil.Discard
	if os.Getenv("GOPEER_LOG") != "" {
		c.LogOutput = os.Stderr
	}
	if *pushPull != 0 {
		c.PushPullInterval = *pushPull
	}
	d := &delegate{meta: unhx(*meta)}
	if *joinState != "" {
		d.joinState = []byte(*joinState)
	}
	if *stateFile != "" {
		b, err := ioutil.ReadFile(*stateFile)
		if err != nil {
			say("FATAL %s", oneLine(err))
			os.Exit(1)
		}
		d.joinState = b
	}
	if *pushState != "" {
		d.pushState = []byte(*pushState)
	}
	c.Delegate = d
	c.Events = events{}
	if *key != "" {
		k, err := base64.StdEncoding.DecodeString(*key)
		if err != nil {
			say("FATAL bad key: %v", err)
			os.Exit(1)
		}
		c.SecretKey = k
	}
	if *port != 0 {
		c.AdvertisePort = *port
	}
	m, err := memberlist.Create(c)
	if err != nil {
		say("FATAL %s", oneLine(err))
		os.Exit(1)
	}
	say("READY %d", m.LocalNode().Port)

	in := bufio.NewReader(os.Stdin)
	for {
		line, err := in.ReadString('\n')
		line = strings.TrimSpace(line)
		if line != "" {
			if !command(m, d, line) {
				return
			}
		}
		if err != nil {
			m.Shutdown()
			return
		}
	}
}

func find(m *memberlist.Memberlist, name string) *memberlist.Node {
	for _, n := range m.Members() {
		if n.Name == name {
			return n
		}
	}
	return nil
}

func command(m *memberlist.Memberlist, d *delegate, line string) bool {
	f := strings.Fields(line)
	switch f[0] {
	case "members":
		var parts []string
		for _, n := range m.Members() {
			parts = append(parts, fmt.Sprintf("%s=%s=%s", n.Name, n.Address(), hx(n.Meta)))
		}
		say("MEMBERS %s", strings.Join(parts, " "))
	case "join":
		n, err := m.Join(strings.Split(f[1], ","))
		if err != nil {
			say("JOINERR %s", oneLine(err))
		} else {
			say("JOINED %d", n)
		}
	case "send", "besteffort":
		n := find(m, f[1])
		if n == nil {
			say("SENDERR no such member")
			break
		}
		var err error
		if f[0] == "send" {
			err = m.SendReliable(n, unhx(f[2]))
		} else {
			err = m.SendBestEffort(n, unhx(f[2]))
		}
		if err != nil {
			say("SENDERR %s", oneLine(err))
		} else {
			say("SENT")
		}
	case "meta":
		d.mu.Lock()
		d.meta = unhx(f[1])
		d.mu.Unlock()
		if err := m.UpdateNode(5 * time.Second); err != nil {
			say("UPDATEERR %s", oneLine(err))
		} else {
			say("UPDATED")
		}
	case "leave":
		if err := m.Leave(5 * time.Second); err != nil {
			say("LEAVEERR %s", oneLine(err))
		} else {
			say("LEFT")
		}
	case "shutdown":
		m.Shutdown()
		say("BYE")
		return false
	default:
		say("UNKNOWN %s", f[0])
	}
	return true
}

// Copies of the wire structs of github.com/hashicorp/memberlist (unexported there), encoded
// the way its encode() does: the type byte, then the default msgpack handle.
type ping struct {
	SeqNo      uint32
	Node       string
	SourceAddr []byte `codec:",omitempty"`
	SourcePort uint16 `codec:",omitempty"`
	SourceNode string `codec:",omitempty"`
}

type indirectPingReq struct {
	SeqNo      uint32
	Target     []byte
	Port       uint16
	Node       string
	Nack       bool
	SourceAddr []byte `codec:",omitempty"`
	SourcePort uint16 `codec:",omitempty"`
	SourceNode string `codec:",omitempty"`
}

type ackResp struct {
	SeqNo   uint32
	Payload []byte
}

type nackResp struct{ SeqNo uint32 }

type errResp struct{ Error string }

type suspect struct {
	Incarnation uint32
	Node        string
	From        string
}

type alive struct {
	Incarnation uint32
	Node        string
	Addr        []byte
	Port        uint16
	Meta        []byte
	Vsn         []uint8
}

type dead struct {
	Incarnation uint32
	Node        string
	From        string
}

type pushPullHeader struct {
	Nodes        int
	UserStateLen int
	Join         bool
}

type userMsgHeader struct{ UserMsgLen int }

type pushNodeState struct {
	Name        string
	Addr        []byte
	Port        uint16
	Meta        []byte
	Incarnation uint32
	State       memberlist.NodeStateType
	Vsn         []uint8
}

type compress struct {
	Algo uint8
	Buf  []byte
}

func encode(t uint8, in interface{}) []byte {
	buf := bytes.NewBuffer(nil)
	buf.WriteByte(t)
	hd := codec.MsgpackHandle{}
	if err := codec.NewEncoder(buf, &hd).Encode(in); err != nil {
		panic(err)
	}
	return buf.Bytes()
}

func lzwBytes(in []byte) []byte {
	var buf bytes.Buffer
	w := lzw.NewWriter(&buf, lzw.LSB, 8)
	w.Write(in)
	w.Close()
	return buf.Bytes()
}

// The deterministic inputs shared with the C++ test.
func lcg(n int, mod uint32) []byte {
	out := make([]byte, n)
	x := uint32(1)
	for i := range out {
		x = x*1103515245 + 12345
		out[i] = byte((x >> 16) % mod)
	}
	return out
}

func seq(n int) []byte {
	out := make([]byte, n)
	for i := range out {
		out[i] = byte(i)
	}
	return out
}

func seal(vsn int, key, nonce, msg, data []byte) []byte {
	block, _ := aes.NewCipher(key)
	gcm, _ := cipher.NewGCM(block)
	src := msg
	if vsn == 0 {
		more := 16 - len(msg)%16
		src = append(append([]byte{}, msg...), bytes.Repeat([]byte{byte(more)}, more)...)
	}
	out := []byte{byte(vsn)}
	out = append(out, nonce...)
	return append(out, gcm.Seal(nil, nonce, src, data)...)
}

func printVectors() {
	long := strings.Repeat("n", 40)
	vec := func(name string, b []byte) { say("VEC %s %s", name, hex.EncodeToString(b)) }
	vec("ping", encode(0, &ping{SeqNo: 7, Node: "node-a"}))
	vec("ping_source", encode(0, &ping{SeqNo: 4294967295, Node: "node-a",
		SourceAddr: []byte{127, 0, 0, 1}, SourcePort: 7946, SourceNode: "node-b"}))
	vec("indirect", encode(1, &indirectPingReq{SeqNo: 300, Target: []byte{10, 1, 2, 3}, Port: 65535,
		Node: long, Nack: true, SourceAddr: []byte{127, 0, 0, 1}, SourcePort: 80, SourceNode: "me"}))
	vec("ack", encode(2, &ackResp{SeqNo: 128}))
	vec("ack_payload", encode(2, &ackResp{SeqNo: 1, Payload: []byte("pay")}))
	vec("suspect", encode(3, &suspect{Incarnation: 70000, Node: "x", From: "y"}))
	vec("alive", encode(4, &alive{Incarnation: 2, Node: "node-a", Addr: []byte{127, 0, 0, 1},
		Port: 7946, Meta: seq(512), Vsn: []uint8{1, 5, 2, 0, 0, 0}}))
	vec("alive_nometa", encode(4, &alive{Incarnation: 1, Node: "n", Addr: []byte{1, 2, 3, 4},
		Port: 1, Vsn: []uint8{1, 5, 2, 0, 0, 0}}))
	vec("dead", encode(5, &dead{Incarnation: 9, Node: "gone", From: "gone"}))
	vec("pushpull_header", encode(6, &pushPullHeader{Nodes: 300, UserStateLen: 70000, Join: true}))
	vec("user_header", encode(8, &userMsgHeader{UserMsgLen: 5}))
	vec("push_node", encode(6, &pushNodeState{Name: "node-a", Addr: []byte{127, 0, 0, 1}, Port: 7946,
		Meta: []byte{1, 2}, Incarnation: 3, State: memberlist.StateSuspect,
		Vsn: []uint8{1, 5, 2, 0, 0, 0}}))
	vec("nack", encode(11, &nackResp{SeqNo: 5}))
	vec("err", encode(13, &errResp{Error: "boom"}))
	vec("compress", encode(9, &compress{Algo: 0, Buf: lzwBytes([]byte("hello hello hello"))}))

	lz := func(name string, in []byte) { say("LZW %s %s", name, hex.EncodeToString(lzwBytes(in))) }
	lz("empty", nil)
	lz("one", []byte("a"))
	lz("repeat", bytes.Repeat([]byte("ab"), 600))
	lz("seq", seq(1000))
	lz("random", lcg(70000, 256))
	lz("skewed", lcg(70000, 7))

	key16 := seq(16)
	key32 := seq(32)
	nonce := []byte("twelve bytes")
	say("ENC 1 %s %s %s %s", hex.EncodeToString(key16), hex.EncodeToString([]byte("plain text")),
		"-", hex.EncodeToString(seal(1, key16, nonce, []byte("plain text"), nil)))
	say("ENC 0 %s %s %s %s", hex.EncodeToString(key32), hex.EncodeToString(seq(32)),
		hex.EncodeToString([]byte("label")), hex.EncodeToString(seal(0, key32, nonce, seq(32), []byte("label"))))
}
